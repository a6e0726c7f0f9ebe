// The allocator's settings, set once, before the first allocation (jemalloc
// reads this symbol when it starts): nothing on a request's path touches
// them. A background thread hands memory freed for a tenth of a second back
// to the system, so that what a burst of large answers or an attack made
// resident goes back by itself, with no thread of the server's own and no
// call on any request's path. What freed pages are kept grows with how
// fast memory is freed: builds of a 50 MB list for 160 HTTP/2 connections
// free their rows and records about thirty times a second. Kept for a
// second, those held that attack about 70 MiB higher than a quarter second
// did; once the lists' text was written faster, a quarter second held it
// 177-203 MiB up and a tenth 148-163 MiB, for 3-7 % of the throughput of
// the large pages. (Kept for five seconds, freed answers held an attack of
// 500 readers of a 6 MB page 30 MiB higher at its peak.) Freed pages are
// returned at once rather than kept half-released ("muzzy"), so resident
// memory tells the truth.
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
    "background_thread:true,dirty_decay_ms:100,muzzy_decay_ms:0,oversize_threshold:16777216";
}
