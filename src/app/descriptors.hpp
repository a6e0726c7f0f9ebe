#pragma once
// The process's file descriptors: its limit, raised at start to what the
// system allows it, and how that limit is shared out. Every connection,
// every spooled answer and every connection of the database pool is a
// descriptor, so without a budget the first to run out of them is whoever
// asks last (the pool, say, whose requests then fail with "Too many open
// files"). The budget reserves what the server's own clients and the spool
// may open, and bounds the connections it accepts to the rest.
#include <cstddef>
#include <optional>
#include <string>

namespace davrel::app {

// RLIMIT_NOFILE before and after the raise at start.
struct DescriptorLimit {
  std::size_t soft_before = 0;
  std::size_t soft = 0;  // what applies from now on
  std::size_t hard = 0;
  // Why the soft limit could not be raised (it stays at soft_before).
  std::optional<std::string> error;
};

// Raises the soft descriptor limit to the hard one. Call once at process
// entry, before anything opens descriptors in numbers.
DescriptorLimit raise_descriptor_limit();
// The soft limit that applies now.
std::size_t descriptor_limit();

// The descriptors open in this process now (counted in /proc/self/fd);
// none when they cannot be counted.
std::optional<std::size_t> open_descriptors();

// What the server may still open beyond what it holds at the moment the
// budget is made.
struct DescriptorNeeds {
  std::size_t in_use = 0;         // open now: standard streams, reactors, listener, first connections
  std::size_t database_pool = 0;  // pool connections not yet open
  std::size_t clients = 0;        // object store, link previews, reconnects of Valkey and NATS
  std::size_t slack = 0;          // name look-ups, the spool's own check and other short-lived ones
};

struct DescriptorBudget {
  std::size_t limit = 0;
  std::size_t spool_files = 0;  // spooled answers open at once
  std::size_t reserved = 0;     // everything but connections and spool files
  std::size_t connections = 0;  // connections the server holds at once
};

// The spool's files: a quarter of the limit.
std::size_t spool_files_for(std::size_t limit);
// Connections get what the spool and `needs` leave of the limit (0 when
// they leave nothing). A server that can hold fewer than kMinConnections
// does not start.
inline constexpr std::size_t kMinConnections = 16;
DescriptorBudget descriptor_budget(std::size_t limit, const DescriptorNeeds& needs);

}  // namespace davrel::app
