/*
 * Works out what a user may do in a vantle from two sources: who owns it, and which roles the user
 * holds there. Ownership is asked first and settles the mask alone; for anyone else the masks of
 * their roles are merged. Database and decoding errors go back to the caller unchanged, so a
 * failed query is not mistaken for a user without permissions.
 */
#include "domains/roles/permissions.hpp"

#include <optional>

namespace davrel::roles::permissions {

namespace {
constexpr std::string_view kIsOwnerSql = "SELECT owner_id = $2 FROM vantles WHERE id = $1";
// Masks are ORed, so roles only add up: masks 1 and 4 give 5. With no roles BIT_OR yields NULL,
// which COALESCE turns into 0.
constexpr std::string_view kRoleMaskSql =
    "SELECT COALESCE(BIT_OR(r.permissions), 0) FROM member_roles mr JOIN roles r ON r.id = mr.role_id "
    "WHERE mr.vantle_id = $1 AND mr.user_id = $2";
constexpr std::string_view kHighestPositionSql =
    "SELECT MAX(r.position) FROM member_roles mr JOIN roles r ON r.id = mr.role_id "
    "WHERE mr.vantle_id = $1 AND mr.user_id = $2";
}  // namespace

boost::asio::awaitable<Result<std::int64_t, pg::Error>> get_effective_permissions(pg::Pool db, VantleId vantle_id,
                                                                                  UserId user_id) {
  auto owner = co_await db.query_opt(kIsOwnerSql, vantle_id, user_id);
  if (!owner) co_return unexpected(std::move(owner).error());
  // No row means no such vantle; the lookup then goes on to the role mask.
  if (*owner) {
    auto is_owner = (*owner)->get<bool>(0);
    if (!is_owner) co_return unexpected(std::move(is_owner).error());
    if (*is_owner) co_return ADMINISTRATOR;
  }
  auto row = co_await db.query_one(kRoleMaskSql, vantle_id, user_id);
  if (!row) co_return unexpected(std::move(row).error());
  auto mask = row->get<std::optional<std::int64_t>>(0);
  if (!mask) co_return unexpected(std::move(mask).error());
  co_return mask->value_or(0);
}

boost::asio::awaitable<Result<std::int32_t, pg::Error>> get_highest_role_position(pg::Pool db, VantleId vantle_id,
                                                                                  UserId user_id) {
  auto row = co_await db.query_one(kHighestPositionSql, vantle_id, user_id);
  if (!row) co_return unexpected(std::move(row).error());
  auto pos = row->get<std::optional<std::int32_t>>(0);
  if (!pos) co_return unexpected(std::move(pos).error());
  // MAX over no rows is NULL, so a user without roles ranks the same as one whose best role sits
  // at 0. The owner gets no special rank here.
  co_return pos->value_or(0);
}

}  // namespace davrel::roles::permissions
