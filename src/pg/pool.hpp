#pragma once
// The connection pool: a cheap shared handle (copies share one pool) that
// hands out connections to the clients that wait for one by the connection
// time each used lately, a client at most its share at once (pg/fair_line.hpp;
// the client a coroutine works for is its ClientExecutor's; first come,
// first served within a client), and runs statements.
//
//   auto rows = co_await pool.query("SELECT id, name FROM t WHERE owner = $1", owner);
//   auto one  = co_await pool.query_one("SELECT count(*) FROM t");
//   auto n    = co_await pool.execute("DELETE FROM t WHERE id = $1", id);
//
// Safe to use from coroutines on several threads at once.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/result.hpp"
#include "pg/error.hpp"
#include "pg/connection_use.hpp"
#include "pg/params.hpp"
#include "pg/row.hpp"

namespace davrel::pg {

namespace detail {
class Session;
struct PoolState;
}  // namespace detail

struct PoolOptions {
  int max_connections = 20;  // open at once; none are kept open ahead of need
  // Connections one client (its ClientExecutor's) holds at once; 0: a
  // quarter of max_connections, so that four busy clients never shut out
  // a fifth.
  int max_per_client = 0;
  std::chrono::milliseconds acquire_timeout{5000};
  std::chrono::milliseconds idle_timeout{std::chrono::minutes(10)};
  std::chrono::milliseconds max_lifetime{std::chrono::minutes(30)};
  std::chrono::milliseconds slow_acquire_threshold{2000};
  // Before hand-out, an idle connection whose server side has closed or
  // spoken (a terminated backend) is replaced; costs no round trip.
  bool test_before_acquire = true;
  // Every statement is bounded twice. The server cancels one that runs
  // longer than `statement_timeout` (SQLSTATE 57014; the connection stays
  // usable). A statement whose answer has not arrived `answer_timeout` after
  // it was sent -- a stalled network or server -- fails without waiting
  // longer, and its connection is closed. The second is the longer, so a
  // slow statement is ended by the server first. Zero: no bound.
  std::chrono::milliseconds statement_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds answer_timeout{std::chrono::seconds(35)};
};

struct PoolStatus {
  int size = 0;     // connections open or being opened
  int idle = 0;     // of those, waiting in the idle set
  int waiting = 0;  // acquirers queued for a connection
};

// The statement helpers shared by the pool and a held connection. `D` runs
// one statement: run(std::string sql, Params) -> awaitable<Result<Rows, Error>>.
template <class D>
class QueryMethods {
 public:
  // All rows.
  template <class... A>
  boost::asio::awaitable<Result<Rows, Error>> query(std::string_view sql, const A&... args) const {
    return self().run(std::string(sql), Params::of(args...));
  }
  // Exactly one row; none or several fail with Kind::no_row.
  template <class... A>
  boost::asio::awaitable<Result<Row, Error>> query_one(std::string_view sql, const A&... args) const {
    return one(self().run(std::string(sql), Params::of(args...)));
  }
  // No row or one row; several fail with Kind::no_row.
  template <class... A>
  boost::asio::awaitable<Result<std::optional<Row>, Error>> query_opt(std::string_view sql, const A&... args) const {
    return opt(self().run(std::string(sql), Params::of(args...)));
  }
  // The number of rows the statement affected.
  template <class... A>
  boost::asio::awaitable<Result<std::uint64_t, Error>> execute(std::string_view sql, const A&... args) const {
    return affected(self().run(std::string(sql), Params::of(args...)));
  }
  // The same for a statement built at run time.
  boost::asio::awaitable<Result<Rows, Error>> query(Statement st) const {
    return self().run(std::move(st.sql), std::move(st.params));
  }
  boost::asio::awaitable<Result<Row, Error>> query_one(Statement st) const {
    return one(self().run(std::move(st.sql), std::move(st.params)));
  }
  boost::asio::awaitable<Result<std::optional<Row>, Error>> query_opt(Statement st) const {
    return opt(self().run(std::move(st.sql), std::move(st.params)));
  }
  boost::asio::awaitable<Result<std::uint64_t, Error>> execute(Statement st) const {
    return affected(self().run(std::move(st.sql), std::move(st.params)));
  }

 private:
  const D& self() const { return static_cast<const D&>(*this); }
  static boost::asio::awaitable<Result<Row, Error>> one(boost::asio::awaitable<Result<Rows, Error>> q);
  static boost::asio::awaitable<Result<std::optional<Row>, Error>> opt(
      boost::asio::awaitable<Result<Rows, Error>> q);
  static boost::asio::awaitable<Result<std::uint64_t, Error>> affected(
      boost::asio::awaitable<Result<Rows, Error>> q);
};

// A connection held out of the pool, for statements that must share one
// session (a transaction, a session-level advisory lock). Goes back to the
// pool when destroyed; a connection that broke, was left mid-statement or
// inside a transaction is closed instead.
class RowStream;

class Connection : public QueryMethods<Connection> {
 public:
  Connection(std::shared_ptr<detail::PoolState> pool, std::unique_ptr<detail::Session> session,
             detail::ConnectionUse use);
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  boost::asio::awaitable<Result<Rows, Error>> run(std::string sql, Params params) const;
  // `limit`: the caller's deadline, when it comes before the answer time-out.
  boost::asio::awaitable<Result<Rows, Error>> run_ref(
      const std::string& sql, const Params& params,
      std::chrono::steady_clock::time_point limit = std::chrono::steady_clock::time_point::max()) const;
  // Several statements without parameters (a migration script).
  boost::asio::awaitable<Result<void, Error>> exec_batch(std::string sql) const;
  boost::asio::awaitable<Result<void, Error>> exec_batch(std::string sql,
                                                         std::chrono::steady_clock::time_point limit) const;
  // True inside a transaction block (also one that failed).
  bool in_transaction() const;
  // True inside a transaction block that an error has aborted.
  bool in_failed_transaction() const;
  // Close the connection instead of returning it to the pool.
  void discard();
  // The last statement failed before any of it reached the server.
  bool failed_unsent() const;
  // For work that may rightly outlast the statement bounds (schema
  // migrations, which also wait for each other's lock): lifts both for the
  // statements that follow here. The connection is then closed instead of
  // returned to the pool.
  boost::asio::awaitable<Result<void, Error>> lift_time_limits() const;

 private:
  void give_back();

  friend class RowStream;  // reads its statement's rows as they arrive

  std::shared_ptr<detail::PoolState> pool_;
  std::unique_ptr<detail::Session> session_;
  detail::ConnectionUse use_;  // the client it is held for, charged when it goes back
};

class Pool : public QueryMethods<Pool> {
 public:
  // Parses the URI (Kind::config on failure); opens no connection.
  static Result<Pool, Error> create(boost::asio::any_io_executor ex, std::string_view url, PoolOptions opts = {});

  // A connection for several statements; Kind::pool_timeout with
  // kPoolTimeoutText when none frees up within the acquire time-out --
  // opening a new one (connecting, authenticating) included.
  boost::asio::awaitable<Result<Connection, Error>> acquire() const;
  // The same, giving up at `until` if that comes first.
  boost::asio::awaitable<Result<Connection, Error>> acquire_by(std::chrono::steady_clock::time_point until) const;
  // The latest that a call on the pool starting at `start` is answered (a
  // connection, then the statement's answer); time_point::max() when
  // answers have no time-out.
  std::chrono::steady_clock::time_point call_deadline(std::chrono::steady_clock::time_point start) const;
  // Opens a new connection in a free slot, ignoring the idle set, bounded by
  // `deadline`; pool_timeout when it passes or no slot is free.
  boost::asio::awaitable<Result<Connection, Error>> open_new(std::chrono::steady_clock::time_point deadline) const;

  boost::asio::awaitable<Result<Rows, Error>> run(std::string sql, Params params) const;
  boost::asio::awaitable<Result<void, Error>> exec_batch(std::string sql) const;

  // Runs `body(Connection&)` (returning awaitable<Result<T, E>>, E
  // constructible from pg::Error) inside BEGIN ... COMMIT on one connection;
  // an error from the body, or a statement inside it that failed, rolls back.
  template <class F>
  auto transaction(F body) const -> boost::asio::awaitable<typename std::invoke_result_t<F&, Connection&>::value_type>;

  PoolStatus status() const;
  const PoolOptions& options() const;

 private:
  explicit Pool(std::shared_ptr<detail::PoolState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::PoolState> s_;
};

// ---- implementation of the templates ----

Error no_row_error(size_t rows);

template <class D>
boost::asio::awaitable<Result<Row, Error>> QueryMethods<D>::one(boost::asio::awaitable<Result<Rows, Error>> q) {
  auto r = co_await std::move(q);
  if (!r) co_return unexpected(std::move(r).error());
  if (r->size() != 1) co_return unexpected(no_row_error(r->size()));
  co_return (*r)[0];
}

template <class D>
boost::asio::awaitable<Result<std::optional<Row>, Error>> QueryMethods<D>::opt(
    boost::asio::awaitable<Result<Rows, Error>> q) {
  auto r = co_await std::move(q);
  if (!r) co_return unexpected(std::move(r).error());
  if (r->size() > 1) co_return unexpected(no_row_error(r->size()));
  if (r->empty()) co_return std::optional<Row>();
  co_return std::optional<Row>((*r)[0]);
}

template <class D>
boost::asio::awaitable<Result<std::uint64_t, Error>> QueryMethods<D>::affected(
    boost::asio::awaitable<Result<Rows, Error>> q) {
  auto r = co_await std::move(q);
  if (!r) co_return unexpected(std::move(r).error());
  co_return r->affected();
}

template <class F>
auto Pool::transaction(F body) const
    -> boost::asio::awaitable<typename std::invoke_result_t<F&, Connection&>::value_type> {
  using R = typename std::invoke_result_t<F&, Connection&>::value_type;
  using E = typename R::error_type;
  const auto limit = call_deadline(std::chrono::steady_clock::now());
  auto conn = co_await acquire();
  if (!conn) co_return unexpected(E(std::move(conn).error()));
  if (auto b = co_await conn->exec_batch("BEGIN", limit); !b) {
    // Nothing reached the server: once more on another connection, if the
    // time allows.
    if (!conn->failed_unsent() || std::chrono::steady_clock::now() >= limit)
      co_return unexpected(E(std::move(b).error()));
    conn = co_await acquire_by(limit);
    if (!conn) co_return unexpected(E(std::move(conn).error()));
    if (auto again = co_await conn->exec_batch("BEGIN", limit); !again)
      co_return unexpected(E(std::move(again).error()));
  }
  R r = co_await body(*conn);
  if (r && conn->in_failed_transaction()) {
    // A statement failed and the body carried on: COMMIT would quietly roll
    // back, so report it rather than claim success.
    r = unexpected(E(Error::make(Error::Kind::server,
                                 "current transaction is aborted; an earlier statement in it failed", "25P02")));
  }
  if (!r) {
    if (auto rb = co_await conn->exec_batch("ROLLBACK"); !rb) conn->discard();
    co_return r;
  }
  if (auto c = co_await conn->exec_batch("COMMIT"); !c) co_return unexpected(E(std::move(c).error()));
  co_return r;
}

}  // namespace davrel::pg
