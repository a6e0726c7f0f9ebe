// The allocator's settings, set once, before the first allocation (jemalloc
// reads this symbol when it starts): nothing on a request's path touches
// them. A background thread hands memory freed for a second back to the
// system, so that what a burst of large answers or an attack made resident
// goes back by itself, with no thread of the server's own and no call on
// any request's path. Freed pages are returned at once rather than kept
// half-released ("muzzy"), so resident memory tells the truth.
//
// One arena for every thread (jemalloc's default is four per core). A list
// is built on whichever I/O thread its connection runs on, and with an
// arena per thread the pages one build freed could serve only builds on
// the same thread: every other build faulted in fresh pages, and on a
// virtual machine page faults were half the server's time while lists of
// megabytes were built. Shared, freed pages serve the next build on any
// thread. Small allocations still come from each thread's cache, so the
// shared arena is locked only to refill or empty those caches, and for
// large allocations. Measured side by side with four arenas a core (and
// pages kept a tenth of a second): the ~1 MB page at 64 connections went
// 1.29 times as fast and at 1,000 connections 2.3, the 6 MB page 1.87,
// small answers within 0.97-1.07 and CPU per 404 0.97-1.03; 200 slow
// readers of a 25 MB page grew the server by 61-66 MiB instead of 97.
//
// How long freed pages are kept trades memory under attack for the tail
// of honest answers, which fault in what was given back. With an arena
// per thread, builds of a 50 MB list for 160 HTTP/2 connections were held
// 177-203 MiB up by a quarter second and 148-163 MiB by a tenth, so pages
// were kept a tenth. With one arena, far less is kept: that attack grew
// the server by 92 MiB with a tenth and 97 MiB with a second, and the
// one-second decay took the p99 of the ~1 MB page at 16 connections from
// about 22 ms to 13.
//
// Allocations from `oversize_threshold` up go to an arena of their own that
// returns their pages the moment they are freed. At jemalloc's 8 MiB, the
// text of a 6 MB page (which outgrows 8 MiB while it is written) faulted in
// fresh pages for every answer: the 6 MB page at 64 connections ran at 0.7
// of its throughput with the one-second decay. With no such arena at all,
// answers of tens of megabytes stayed resident for their second: 20 slow
// readers of the 25 MB page grew the server by 633 MiB instead of 429
// (both measured on an earlier form of the bound on builds).
// 16 MiB keeps pages of a few megabytes for reuse and gives the largest
// back at once.
extern "C" {
// NOLINTNEXTLINE: the name and linkage are jemalloc's.
const char* malloc_conf =
    "background_thread:true,dirty_decay_ms:1000,muzzy_decay_ms:0,oversize_threshold:16777216,narenas:1";
}
