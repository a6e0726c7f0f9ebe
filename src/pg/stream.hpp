#pragma once
// A statement's rows read as they arrive, batch by batch, on a connection of
// its own: a list of any length holds a batch of rows in memory, never the
// whole answer.
//
//   auto rows = co_await pg::stream_all<MemberRow>(db, "SELECT … FROM members WHERE vantle_id = $1", id);
//   for (;;) {
//     auto batch = co_await rows->next();  // std::vector<MemberRow>; the statement is sent on the first call
//     if (!batch) …                        // failed, maybe after earlier batches
//     if (batch->empty()) break;           // every row is in; the connection is back in the pool
//     …
//   }
//
// The connection is held while rows arrive and is never shared with other
// statements meanwhile. A stream dropped before its end abandons the
// statement: in the background the statement is cancelled and what is still
// to come read and dropped, and the connection then goes back to the pool
// (see Session::abandon), or is closed when that has not happened within
// kAbandonTime.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "pg/error.hpp"
#include "pg/params.hpp"
#include "pg/pool.hpp"
#include "pg/row.hpp"
#include "pg/session.hpp"
#include "pg/typed.hpp"

namespace davrel::pg {

class RowStream {
 public:
  // A batch ends at this many rows, or once its rows hold this many bytes
  // (as libpq holds them: a result of some kilobytes each), whichever
  // comes first.
  static constexpr std::size_t kBatchRows = 256;
  static constexpr std::size_t kBatchBytes = 512 << 10;
  // How long an abandoned statement may take to end before its connection
  // is closed instead of reused.
  static constexpr std::chrono::milliseconds kAbandonTime{2000};

  RowStream(RowStream&&) noexcept = default;
  RowStream& operator=(RowStream&& o) noexcept {
    if (this != &o) {
      abandon();
      conn_ = std::move(o.conn_);
      o.conn_.reset();
      first_ = std::move(o.first_);
      error_ = std::move(o.error_);
    }
    return *this;
  }
  ~RowStream() { abandon(); }

  // Sends the statement on a connection of the pool's and waits for its
  // first batch: an error before the first row is the outcome. A statement
  // that failed before any of it was sent is tried once more on another
  // connection, as Pool::query does.
  static boost::asio::awaitable<Result<RowStream, Error>> open(const Pool& pool, std::string sql, Params params);

  // The next batch of rows, as soon as some have arrived (within the
  // pool's answer time-out); an empty batch once every row is in, and the
  // connection is back in the pool by then. A statement that fails after
  // some rows gives them first, and its error from the call after.
  boost::asio::awaitable<Result<Rows, Error>> next();

 private:
  explicit RowStream(Connection conn);
  // A connection still in the middle of its statement is handed to a
  // background task that ends the statement and gives it back.
  void abandon();
  // The outcome a batch from the connection makes.
  Result<Rows, Error> take(detail::Session::RowBatch batch);

  std::optional<Connection> conn_;  // while rows arrive
  std::optional<Rows> first_;       // the batch that came with open()
  std::optional<Error> error_;      // came after the rows already given
};

// Rows decoded into described records (see pg/typed.hpp), batch by batch.
// Made by stream_all, it sends its statement only when its first batch is
// asked for: a stream never asked (the answer to a HEAD request) takes no
// connection and runs nothing.
template <class T>
class TypedStream {
 public:
  explicit TypedStream(RowStream rows) : rows_(std::move(rows)) {}
  TypedStream(const Pool& pool, std::string sql, Params params)
      : pending_(Pending{pool, std::move(sql), std::move(params)}) {}

  // The next batch as records; empty once every row is in. A row that does
  // not decode is the error; so is a failure to open the stream (the first
  // call).
  boost::asio::awaitable<Result<std::vector<T>, Error>> next() {
    if (pending_) {
      auto p = std::move(*pending_);
      pending_.reset();
      auto opened = co_await RowStream::open(p.pool, std::move(p.sql), std::move(p.params));
      if (!opened) co_return unexpected(std::move(opened).error());
      rows_.emplace(std::move(*opened));
    }
    if (!rows_) co_return std::vector<T>();
    auto rows = co_await rows_->next();
    if (!rows) co_return unexpected(std::move(rows).error());
    co_return decode_rows<T>(*rows);
  }

 private:
  struct Pending {
    Pool pool;
    std::string sql;
    Params params;
  };
  std::optional<Pending> pending_;  // until the first batch is asked for
  std::optional<RowStream> rows_;
};

template <class... A>
boost::asio::awaitable<Result<RowStream, Error>> stream(const Pool& pool, std::string_view sql, const A&... args) {
  return RowStream::open(pool, std::string(sql), Params::of(args...));
}

// The statement is sent when the first batch is asked for (see TypedStream):
// an error before its first row is that batch's.
template <class T, class... A>
boost::asio::awaitable<Result<TypedStream<T>, Error>> stream_all(const Pool& pool, std::string_view sql,
                                                                 const A&... args) {
  co_return TypedStream<T>(pool, std::string(sql), Params::of(args...));
}

}  // namespace davrel::pg
