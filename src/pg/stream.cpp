/*
 * Runs one statement on a pooled connection and hands out its rows in bounded batches. open()
 * fetches the first batch and parks it for next(), which then reads the later ones. Both pass what
 * the session returns through take(), which releases a finished connection and holds back an error
 * that came with rows.
 */
#include "pg/stream.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <chrono>

namespace davrel::pg {
namespace asio = boost::asio;
using detail::Clock;

constexpr detail::Session::BatchBound kBound{RowStream::kBatchRows, RowStream::kBatchBytes};

RowStream::RowStream(Connection conn) : conn_(std::move(conn)) {}

void RowStream::abandon() {
  if (!conn_) return;
  Connection conn = std::move(*conn_);
  conn_.reset();
  if (!conn.session_) return;
  // Read before the move below empties conn; the task's capture then keeps the session alive until
  // the abandonment ends.
  auto* session = conn.session_.get();
  const auto ex = session->executor();
  asio::co_spawn(
      ex,
      [conn = std::move(conn), session]() mutable -> asio::awaitable<void> {
        if (!co_await session->abandon(Clock::now() + kAbandonTime)) conn.discard();
      },
      asio::detached);
}

asio::awaitable<Result<RowStream, Error>> RowStream::open(const Pool& pool, std::string sql, Params params) {
  const auto limit = pool.call_deadline(Clock::now());
  for (int attempt = 0;; ++attempt) {
    auto conn = co_await pool.acquire_by(limit);
    if (!conn) co_return unexpected(std::move(conn).error());
    auto batch = co_await conn->session_->exec_streamed(sql, params, kBound, limit);
    // sql and params were not moved above, so the second attempt can send them again; a failure on
    // that one falls through to take().
    if (batch.error && attempt == 0 && conn->failed_unsent() && Clock::now() < limit) continue;
    RowStream s(std::move(*conn));
    auto first = s.take(std::move(batch));
    if (!first) co_return unexpected(std::move(first).error());
    s.first_ = std::move(*first);
    co_return s;
  }
}

asio::awaitable<Result<Rows, Error>> RowStream::next() {
  Result<Rows, Error> out = Rows();
  if (first_) {
    out = std::move(*first_);
    first_.reset();
  } else if (error_) {
    out = unexpected(std::move(*error_));
    error_.reset();
  } else if (conn_) {
    out = take(co_await conn_->session_->next_rows(kBound));
  }
  // Once over, the connection goes: back to the pool when idle, closed when
  // its statement is unfinished.
  if (!out || out->empty()) conn_.reset();
  co_return out;
}

Result<Rows, Error> RowStream::take(detail::Session::RowBatch batch) {
  if (batch.done) conn_.reset();  // idle again (or broken): back to the pool
  if (batch.error) {
    if (batch.rows.empty()) return unexpected(std::move(*batch.error));
    // With 10 rows and an error, this call yields the 10 rows and the following next() the error.
    error_ = std::move(batch.error);
  }
  return Rows(std::move(batch.rows));
}

}  // namespace davrel::pg
