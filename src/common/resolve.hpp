#pragma once
// Host-name look-up that never holds the calling thread.
//
// getaddrinfo blocks, for as long as the name service takes (a stalled DNS
// server: seconds). Asio's resolver runs it on a private thread of the
// executor's execution context; this waits for that thread's answer until a
// deadline and then gives up on it. A look-up given up on finishes on that
// thread by itself and its answer is dropped. The private thread takes one
// look-up at a time, so a stalled one delays the next ones on the same
// context: they too end at their deadlines.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace davrel::net {

struct LookupOptions {
  // Only address families that the machine has an address of (other than
  // loopback) -- getaddrinfo's AI_ADDRCONFIG. Off by default, as libpq does.
  bool address_configured = false;
};

// The addresses of `host` for `service` (a port number, or empty), in the
// order getaddrinfo gives them. A numeric address is its own answer, without
// a look-up. Fails with the resolver's error, or with
// boost::asio::error::timed_out when `deadline` passes first.
boost::asio::awaitable<Result<std::vector<boost::asio::ip::tcp::endpoint>, boost::system::error_code>> lookup(
    boost::asio::any_io_executor ex, std::string host, std::string service,
    std::chrono::steady_clock::time_point deadline, LookupOptions opts = {});

using LookupResult = Result<std::vector<boost::asio::ip::tcp::endpoint>, boost::system::error_code>;

// Looks every host up at once, each on a short-lived thread of its own (the
// resolver's one private thread would take them one after another, and a
// stalled one would hold up the rest). One answer per host, in the order
// given. It returns when every look-up has answered; or, from `settle` on,
// as soon as one host has addresses (so a host that is slow to resolve
// holds up the others only that long); or at `deadline`. A look-up that
// has not answered by then fails with boost::asio::error::timed_out (it
// finishes on its thread by itself, its answer dropped). At most
// kMaxLookupThreads look-ups run at once in the process; a host beyond
// that fails at once with boost::asio::error::try_again.
inline constexpr int kMaxLookupThreads = 64;
boost::asio::awaitable<std::vector<LookupResult>> lookup_all(boost::asio::any_io_executor ex,
                                                             std::vector<std::string> hosts, std::string service,
                                                             std::chrono::steady_clock::time_point settle,
                                                             std::chrono::steady_clock::time_point deadline,
                                                             LookupOptions opts = {});

}  // namespace davrel::net
