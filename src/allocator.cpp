// The allocator's settings, set once, before the first allocation (jemalloc
// reads this symbol when it starts): nothing on a request's path touches
// them. A background thread hands memory freed for a second back to the
// system, so that what a burst of large answers or an attack made resident
// goes back by itself, with no thread of the server's own and no call on
// any request's path. (Kept for five seconds, freed answers held an attack
// of 500 readers of a 6 MB page 30 MiB higher at its peak.) Freed pages are
// returned at once rather than kept half-released ("muzzy"), so resident
// memory tells the truth.
//
// Allocations of 8 MiB and more would otherwise go to an arena of their own
// that returns their pages the moment they are freed: the text of a 6 MB
// page outgrows 8 MiB while it is written, so every such answer faulted in
// fresh pages, and the 6 MB page at 64 connections ran at 0.7 of the
// throughput it has with the one-second decay that every other size gets
// (`oversize_threshold:0` turns that arena off).
extern "C" {
// NOLINTNEXTLINE: the name and linkage are jemalloc's.
const char* malloc_conf = "background_thread:true,dirty_decay_ms:1000,muzzy_decay_ms:0,oversize_threshold:0";
}
