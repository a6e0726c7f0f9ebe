#pragma once
// One shared, multiplexed, self-reconnecting connection to a Redis-protocol
// server (Valkey).
//
// `Connection` is a cheap handle: copies drive the same TCP (or unix socket)
// connection. Commands from any number of coroutines, on any thread, are
// pipelined on it and matched to replies in FIFO order. The last handle to go
// closes the connection.
//
// Failure behaviour:
// - A broken connection fails every command written and not yet answered, and
//   every command queued behind them, with a `connection` error ("connection
//   lost: ..."). The handle then reconnects by itself in the background,
//   waiting `backoff_min` before the first try and doubling up to
//   `backoff_max` between failed tries, for as long as it lives.
// - A command issued while the connection is down waits for it to come back,
//   at most `reconnect_wait`; after that it fails with a `connection` error
//   ("not connected to Valkey ...").
// - At most `max_pending` commands wait or are in flight; one more fails at
//   once with an `overloaded` error.
// - While connected, every command is answered within `command_timeout`
//   or the server is taken as stalled (stopped, or cut off without a reset):
//   the connection is dropped, which fails every command on it with a
//   `connection` error ("connection lost: no reply within ..."), and
//   re-established as above. Each connection attempt (connect, AUTH,
//   SELECT) is bounded by the same time.
// - A server error reply (-ERR ...) to a command is a `server` error value;
//   the connection stays up.
// All work runs on a strand of the given executor; nothing blocks a thread.
// Drop every handle before the executor's io_context is destroyed.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "valkey/error.hpp"
#include "valkey/reply.hpp"
#include "valkey/url.hpp"

namespace davrel::valkey {

struct Options {
  std::chrono::milliseconds reconnect_wait{5000};
  std::chrono::milliseconds command_timeout{5000};
  std::size_t max_pending = 100'000;
  std::chrono::milliseconds backoff_min{100};
  std::chrono::milliseconds backoff_max{5000};
};

namespace detail {
class Impl;
struct Handle;
}  // namespace detail

class Connection {
 public:
  using Executor = boost::asio::any_io_executor;
  template <class T>
  using Task = boost::asio::awaitable<Result<T, Error>>;

  // An empty handle: every command fails at once with a `connection` error.
  Connection() = default;

  // One attempt: connect, then AUTH (when the URL has a password) and SELECT
  // (when its database is not 0), within `command_timeout`. On success the
  // handle keeps itself connected from then on.
  static Task<Connection> connect(Executor ex, Url url, Options options = {});

  // Sends one command; each argument travels as its own bulk string, so keys
  // and values are binary-safe. The arguments are copied before this returns.
  Task<Reply> command(std::initializer_list<std::string_view> args) const;
  Task<Reply> command(std::span<const std::string_view> args) const;
  Task<Reply> command(const std::vector<std::string>& args) const;

  // Typed helpers; a reply of an unexpected shape is a `type` error.
  Task<std::optional<std::string>> get(std::string_view key) const;
  Task<std::optional<std::string>> getdel(std::string_view key) const;
  // GET that also sets the key's expiry when it exists, in one round trip.
  Task<std::optional<std::string>> getex(std::string_view key, std::int64_t seconds) const;
  Task<void> set_ex(std::string_view key, std::string_view value, std::int64_t seconds) const;
  // True when the key exists and got the expiry.
  Task<bool> expire(std::string_view key, std::int64_t seconds) const;
  // The number of keys removed.
  Task<long long> del(std::string_view key) const;
  // The number of members added / removed.
  Task<long long> sadd(std::string_view key, std::string_view member) const;
  Task<long long> srem(std::string_view key, std::string_view member) const;
  Task<std::vector<std::string>> smembers(std::string_view key) const;
  Task<void> ping() const;

  explicit operator bool() const { return static_cast<bool>(handle_); }

 private:
  explicit Connection(std::shared_ptr<detail::Handle> h) : handle_(std::move(h)) {}
  std::shared_ptr<detail::Impl> impl() const;

  std::shared_ptr<detail::Handle> handle_;
};

}  // namespace davrel::valkey
