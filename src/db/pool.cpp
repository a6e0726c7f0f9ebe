/*
 * Creates the pool and hands it out only once the database has accepted a connection. An invalid
 * URI fails at once; after that a loop opens a connection, where a lasting error ends the call and
 * a transient one leads to a pause and another try, all under one deadline.
 */
#include "db/pool.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/logging.hpp"
#include "pg/session.hpp"

namespace davrel::db {
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

asio::awaitable<Result<pg::Pool, pg::Error>> create_pool(std::string database_url, int per_client) {
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::seconds(5);
  constexpr auto kRetryPause = std::chrono::milliseconds(100);

  pg::PoolOptions opts;
  opts.max_connections = kMaxConnections;
  opts.max_per_client = per_client;
  auto ex = co_await asio::this_coro::executor;
  auto pool = pg::Pool::create(ex, database_url, opts);
  if (!pool) co_return unexpected(std::move(pool).error());

  for (;;) {
    auto conn = co_await pool->open_new(deadline);
    if (conn) break;  // leaving scope returns it to the idle set
    const pg::Error& e = conn.error();
    if (e.kind == pg::Error::Kind::pool_timeout || !pg::detail::is_transient_connect_error(e)) {
      co_return unexpected(std::move(conn).error());
    }
    // Gives up early when the pause would reach the deadline: a failure at 4.95 s ends here, since
    // 4.95 + 0.1 exceeds 5.
    if (Clock::now() + kRetryPause >= deadline) {
      co_return unexpected(pg::Error::make(pg::Error::Kind::pool_timeout, pg::kPoolTimeoutText));
    }
    asio::steady_timer pause(ex, kRetryPause);
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  logging::get("davrel_server::db")->info("Database pool created (max_connections={})", kMaxConnections);
  co_return std::move(*pool);
}

}  // namespace davrel::db
