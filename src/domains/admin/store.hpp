#pragma once
// Data access of the administrators' console.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/paging.hpp"
#include "common/result.hpp"
#include "domains/admin/records.hpp"
#include "domains/ids.hpp"
#include "error/app_error.hpp"
#include "pg/error.hpp"
#include "pg/pool.hpp"
#include "pg/stream.hpp"

namespace davrel::admin::store {

using boost::asio::awaitable;
template <class T>
using DbResult = Result<T, pg::Error>;

// A search text and the pattern that finds it anywhere ("%text%").
struct Search {
  std::string text;
  std::string pattern;
};
Search search_of(const std::optional<std::string>& sent);

awaitable<DbResult<pg::TypedStream<AdminUserResponse>>> list_users(const pg::Pool& db, const Search& s,
                                                                   const std::string& status, paging::Window w);
awaitable<DbResult<std::optional<AdminUserResponse>>> get_user(const pg::Pool& db, UserId id);
awaitable<DbResult<bool>> user_exists(const pg::Pool& db, UserId id);
// Runs the UPDATE of the given columns; the request must set at least one.
awaitable<DbResult<std::uint64_t>> update_user(const pg::Pool& db, UserId id, const UpdateUserRequest& req);

// Rows changed: 0 when there is no such account or the ban state is already
// the one asked for.
awaitable<DbResult<std::uint64_t>> ban(const pg::Pool& db, UserId id, const std::optional<std::string>& reason);
awaitable<DbResult<std::uint64_t>> unban(const pg::Pool& db, UserId id);
awaitable<DbResult<std::uint64_t>> delete_refresh_tokens(const pg::Pool& db, UserId id);

awaitable<DbResult<pg::TypedStream<AdminVantleResponse>>> list_vantles(const pg::Pool& db, const Search& s,
                                                                       paging::Window w);
// Deletes the vantle with everything that goes with it, in one
// transaction, the slug's namespace entry excepted (it stays reserved).
// Answers the deleted vantle's name, nothing when there is no such vantle.
// Reports, audit entries and wall posts naming the vantle are kept without
// it (vantles::store::delete_locked); the reference that cannot be cleared
// is a 409 and leaves everything in place.
awaitable<AppResult<std::optional<std::string>>> force_delete_vantle(const pg::Pool& db, VantleId id);

awaitable<DbResult<DashboardStats>> dashboard(const pg::Pool& db);
awaitable<DbResult<void>> probe(const pg::Pool& db);

}  // namespace davrel::admin::store
