/*
 * Reads a vantle's pool and its used bytes, each through one template shared by a pool and a
 * connection overload. The connection overloads let a caller read inside its own transaction,
 * under the locks it already holds.
 */
#include "domains/files/storage_pool.hpp"

#include <optional>

namespace davrel::files::storage_pool {

namespace {
// An aggregate without GROUP BY yields one row even when nothing matches, hence 0 for an unknown
// vantle. A sum beyond BIGINT fails the query.
constexpr std::string_view kPoolSql =
    "SELECT COALESCE(SUM(storage_contributed), 0)::BIGINT FROM vantle_members WHERE vantle_id = $1";
constexpr std::string_view kUsedSql = "SELECT storage_used FROM vantles WHERE id = $1";

template <class Db>
boost::asio::awaitable<Result<std::int64_t, pg::Error>> pool_of(const Db& db, VantleId vantle_id) {
  auto row = co_await db.query_one(kPoolSql, vantle_id);
  if (!row) co_return unexpected(std::move(row).error());
  auto v = row->template get<std::optional<std::int64_t>>(0);
  if (!v) co_return unexpected(std::move(v).error());
  co_return v->value_or(0);
}

template <class Db>
boost::asio::awaitable<Result<std::int64_t, pg::Error>> used_of(const Db& db, VantleId vantle_id) {
  auto row = co_await db.query_one(kUsedSql, vantle_id);
  if (!row) co_return unexpected(std::move(row).error());
  co_return row->template get<std::int64_t>(0);
}
}  // namespace

boost::asio::awaitable<Result<std::int64_t, pg::Error>> get_vantle_pool(pg::Pool db, VantleId vantle_id) {
  // Awaited here rather than returned: the template keeps a reference to `db`, which lives in this
  // coroutine's frame.
  co_return co_await pool_of(db, vantle_id);
}
boost::asio::awaitable<Result<std::int64_t, pg::Error>> get_vantle_pool(const pg::Connection& db, VantleId vantle_id) {
  // Handing the awaitable on is enough, since the connection belongs to the caller, who must keep
  // it alive until the await ends.
  return pool_of(db, vantle_id);
}
boost::asio::awaitable<Result<std::int64_t, pg::Error>> get_vantle_used(pg::Pool db, VantleId vantle_id) {
  co_return co_await used_of(db, vantle_id);
}
boost::asio::awaitable<Result<std::int64_t, pg::Error>> get_vantle_used(const pg::Connection& db, VantleId vantle_id) {
  return used_of(db, vantle_id);
}

}  // namespace davrel::files::storage_pool
