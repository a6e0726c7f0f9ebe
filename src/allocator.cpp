// The allocator's settings, set once, before the first allocation (jemalloc
// reads this symbol when it starts): nothing on a request's path touches
// them. A background thread hands memory freed for a second back to the
// system, so that what a burst of large answers or an attack made resident
// goes back by itself, with no thread of the server's own and no call on
// any request's path. (Kept for five seconds, freed answers held an attack
// of 500 readers of a 6 MB page 30 MiB higher at its peak.) Freed pages are returned at once
// rather than kept half-released ("muzzy"), so resident memory tells the
// truth.
extern "C" {
// NOLINTNEXTLINE: the name and linkage are jemalloc's.
const char* malloc_conf = "background_thread:true,dirty_decay_ms:1000,muzzy_decay_ms:0";
}
