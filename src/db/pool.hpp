#pragma once
// The server's one PostgreSQL pool, opened at start-up.
#include <boost/asio/awaitable.hpp>

#include <string>

#include "common/result.hpp"
#include "pg/error.hpp"
#include "pg/pool.hpp"

namespace davrel::db {

inline constexpr int kMaxConnections = 20;

// Parses the URI, then opens a first connection within 5 seconds, trying
// again while the server refuses connections or answers 53300 / 57P03; the
// connection then waits in the idle set. The pool runs on the calling
// coroutine's executor. Logs "Database pool created (max_connections=20)".
// `per_client`: the connections one client holds at once (0: a quarter).
boost::asio::awaitable<Result<pg::Pool, pg::Error>> create_pool(std::string database_url, int per_client = 0);

}  // namespace davrel::db
