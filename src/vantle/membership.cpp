/*
 * Answers slug, membership and ban questions from the database, keeping a negative answer apart
 * from a failed query. The two yes-or-no checks differ only in their SQL and share one helper.
 */
#include "vantle/membership.hpp"

#include <string>

namespace davrel::vantle::membership {

namespace {
constexpr std::string_view kVantleIdBySlugSql = "SELECT id FROM vantles WHERE slug = $1";
constexpr std::string_view kIsMemberSql =
    "SELECT EXISTS(SELECT 1 FROM vantle_members WHERE vantle_id = $1 AND user_id = $2)";
constexpr std::string_view kIsBannedSql =
    "SELECT EXISTS(SELECT 1 FROM vantle_bans WHERE vantle_id = $1 AND user_id = $2 "
    "AND (expires_at IS NULL OR expires_at > NOW()))";

// SELECT EXISTS yields exactly one row even when nothing matches, so query_one fits and "no"
// arrives as false. The order matters: a binds to $1, the vantle, and b to $2, the user.
boost::asio::awaitable<Result<bool, pg::Error>> exists(pg::Pool db, std::string_view sql, Uuid a, Uuid b) {
  auto row = co_await db.query_one(sql, a, b);
  if (!row) co_return unexpected(std::move(row).error());
  co_return row->get<bool>(0);
}
}  // namespace

boost::asio::awaitable<Result<std::optional<Uuid>, pg::Error>> get_vantle_id_by_slug(pg::Pool db, std::string slug) {
  auto row = co_await db.query_opt(kVantleIdBySlugSql, slug);
  if (!row) co_return unexpected(std::move(row).error());
  // No row is a successful look-up with an empty optional; errors are left for a failed query or
  // an unreadable id.
  if (!*row) co_return std::optional<Uuid>();
  auto id = (*row)->get<Uuid>(0);
  if (!id) co_return unexpected(std::move(id).error());
  co_return std::optional<Uuid>(*id);
}

boost::asio::awaitable<Result<bool, pg::Error>> is_member(pg::Pool db, Uuid vantle_id, Uuid user_id) {
  return exists(std::move(db), kIsMemberSql, vantle_id, user_id);
}

boost::asio::awaitable<Result<bool, pg::Error>> is_banned(pg::Pool db, Uuid vantle_id, Uuid user_id) {
  return exists(std::move(db), kIsBannedSql, vantle_id, user_id);
}

}  // namespace davrel::vantle::membership
