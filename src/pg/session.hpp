#pragma once
// One libpq connection in non-blocking mode, driven by the Asio reactor: no
// call here ever blocks a thread on the database. Used through the pool.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/generic/stream_protocol.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "pg/error.hpp"
#include "pg/params.hpp"
#include "pg/row.hpp"

struct pg_conn;

namespace davrel::pg {

// Connection options taken from a postgres:// or postgresql:// URI, plus the
// session settings every connection opens with (UTC, ISO dates, UTF-8).
// Whatever the URI leaves out falls back to libpq's usual environment
// variables and password file when connecting.
class ConnectConfig {
 public:
  // Fails with Kind::config on anything that is not such a URI, the empty
  // text included. Error texts never repeat the URI's password.
  static Result<ConnectConfig, Error> from_url(std::string_view url);

  const std::vector<std::string>& keys() const { return keys_; }
  const std::vector<std::string>& values() const { return values_; }

 private:
  std::vector<std::string> keys_;
  std::vector<std::string> values_;
};

namespace detail {

using Clock = std::chrono::steady_clock;

class Session {
 public:
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  // Opens a connection. Cancelling the awaiting coroutine abandons it.
  static boost::asio::awaitable<Result<std::unique_ptr<Session>, Error>> connect(
      boost::asio::any_io_executor ex, const ConnectConfig& cfg);

  // One statement with separately sent parameters; results in binary form.
  boost::asio::awaitable<Result<Rows, Error>> exec(std::string sql, Params params);
  // Any number of statements without parameters; every result is drained
  // and the first error is the outcome.
  boost::asio::awaitable<Result<void, Error>> exec_batch(std::string sql);
  // The cheapest round trip there is: an empty query.
  boost::asio::awaitable<Result<void, Error>> ping();

  // Fit to be handed out again: not broken, not in the middle of a
  // statement, no transaction left open.
  bool reusable() const;
  bool in_transaction() const;
  bool in_failed_transaction() const;

  Clock::time_point created_at;
  Clock::time_point idle_since;

 private:
  Session(boost::asio::any_io_executor ex, pg_conn* pg);

  bool attach_socket();
  boost::asio::awaitable<bool> wait_readable();
  boost::asio::awaitable<bool> wait_writable();
  boost::asio::awaitable<Result<detail::SharedResult, Error>> finish();
  Error broken(std::string_view what);

  pg_conn* pg_;
  boost::asio::generic::stream_protocol::socket sock_;
  bool broken_ = false;
  bool busy_ = false;
};

// True for the refusals that a server gives while it starts up or is full:
// no listener yet, SQLSTATE 53300 (too many connections) or 57P03 (cannot
// connect now). Worth another attempt; anything else is not.
bool is_transient_connect_error(const Error& e);

}  // namespace detail
}  // namespace davrel::pg
