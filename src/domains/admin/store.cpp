/*
 * Runs the statements of sql.hpp and hands back typed rows, streams or counts of changed rows;
 * what a missing row or a zero count means is left to the route handlers. Most calls are a single
 * statement on the pool. The forced deletion is the exception, as its steps share one transaction
 * and one connection.
 */
#include "domains/admin/store.hpp"

#include "domains/admin/sql.hpp"
#include "domains/vantles/store.hpp"
#include "pg/set_list.hpp"
#include "pg/typed.hpp"

namespace davrel::admin::store {

Search search_of(const std::optional<std::string>& sent) {
  // "ann" gives the pattern "%ann%". Without a search the text is empty, which the statements test
  // first to let every row through.
  Search s{sent.value_or(std::string()), {}};
  s.pattern = "%" + s.text + "%";
  return s;
}

// A coroutine keeps its reference parameters as references, so the call must be awaited while the
// search and the status still exist, as the handler does within one expression.
awaitable<DbResult<pg::TypedStream<AdminUserResponse>>> list_users(const pg::Pool& db, const Search& s,
                                                                   const std::string& status, paging::Window w) {
  // The order of the arguments is that of $1 to $5 in the statement.
  co_return co_await pg::stream_all<AdminUserResponse>(db, sql::kListUsers, s.text, s.pattern, status, w.limit,
                                                       w.offset);
}

awaitable<DbResult<std::optional<AdminUserResponse>>> get_user(const pg::Pool& db, UserId id) {
  co_return co_await pg::fetch_opt<AdminUserResponse>(db, sql::kGetUser, id);
}

awaitable<DbResult<bool>> user_exists(const pg::Pool& db, UserId id) {
  co_return co_await pg::exists(db, sql::kUserExists, id);
}

awaitable<DbResult<std::uint64_t>> update_user(const pg::Pool& db, UserId id, const UpdateUserRequest& req) {
  // The id goes in first because the WHERE clause below names it $1.
  pg::SetList set(id);
  set.set_if("is_platform_admin", req.is_platform_admin);
  set.set_if("is_active", req.is_active);
  set.set_if_as("subscription", req.subscription, "user_subscription");
  co_return co_await db.execute(set.update("users", "WHERE id = $1"));
}

awaitable<DbResult<std::uint64_t>> ban(const pg::Pool& db, UserId id, const std::optional<std::string>& reason) {
  co_return co_await db.execute(sql::kBan, id, reason);
}

awaitable<DbResult<std::uint64_t>> unban(const pg::Pool& db, UserId id) {
  co_return co_await db.execute(sql::kUnban, id);
}

awaitable<DbResult<std::uint64_t>> delete_refresh_tokens(const pg::Pool& db, UserId id) {
  co_return co_await db.execute(sql::kDeleteRefreshTokens, id);
}

awaitable<DbResult<pg::TypedStream<AdminVantleResponse>>> list_vantles(const pg::Pool& db, const Search& s,
                                                                       paging::Window w) {
  co_return co_await pg::stream_all<AdminVantleResponse>(db, sql::kListVantles, s.text, s.pattern, w.limit, w.offset);
}

awaitable<AppResult<std::optional<std::string>>> force_delete_vantle(const pg::Pool& db, VantleId id) {
  co_return co_await db.transaction(
      [&](pg::Connection& c) -> awaitable<AppResult<std::optional<std::string>>> {
        // Takes the row lock first; a second deletion of the same vantle waits here and then finds
        // no row.
        DAVREL_CO_TRY_BIND(name, co_await pg::scalar_opt<std::string>(c, sql::kLockVantle, id));
        if (!*name) co_return std::optional<std::string>{};
        // Must run on the connection c, not on the pool, to be part of the transaction. Any error
        // returned from here on leaves everything in place.
        for (auto statement : {sql::kDeleteMemberRoles, sql::kDeleteMembers, sql::kDeleteBans}) {
          DAVREL_CO_TRY(co_await c.execute(statement, id));
        }
        DAVREL_CO_TRY_BIND(removed, co_await vantles::store::delete_locked(c, id));
        if (*removed == 0) co_return std::optional<std::string>{};
        co_return std::move(*name);
      });
}

awaitable<DbResult<DashboardStats>> dashboard(const pg::Pool& db) {
  DashboardStats s;
  // Pairs each statement with the field it fills, so a new counter needs only a new line here.
  const std::pair<std::string_view, std::int64_t*> counters[] = {
      {sql::kCountUsers, &s.total_users},         {sql::kActiveUsers24h, &s.active_users_24h},
      {sql::kCountVantles, &s.total_vantles},     {sql::kPendingReports, &s.pending_reports},
      {sql::kTotalStorage, &s.total_storage_bytes},
  };
  // The statements run one after another outside a transaction, so the figures may be from
  // slightly different moments.
  for (const auto& [statement, into] : counters) {
    auto v = co_await pg::scalar<std::int64_t>(db, statement);
    if (!v) co_return unexpected(std::move(v).error());
    *into = *v;
  }
  s.active_ws_connections = 0;
  co_return s;
}

awaitable<DbResult<void>> probe(const pg::Pool& db) {
  // Only success or failure counts; the selected value is not looked at.
  auto r = co_await db.execute(sql::kProbe);
  if (!r) co_return unexpected(std::move(r).error());
  co_return DbResult<void>{};
}

}  // namespace davrel::admin::store
