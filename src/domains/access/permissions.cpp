/*
 * Derives a user's rights and rank in a vantle from its owner and the user's roles; ownership is
 * asked first, so an owner's role masks are not read.
 */
#include "domains/access/permissions.hpp"

#include <optional>

#include "domains/access/sql.hpp"
#include "pg/typed.hpp"

namespace davrel::access::permissions {

boost::asio::awaitable<Result<std::int64_t, pg::Error>> get_effective_permissions(pg::Pool db, VantleId vantle_id,
                                                                                  UserId user_id) {
  auto is_owner = co_await pg::scalar_opt<bool>(db, sql::kIsOwner, vantle_id, user_id);
  if (!is_owner) co_return unexpected(std::move(is_owner).error());
  // No row means an unknown vantle, which counts as not owned and falls through to the role mask.
  if (is_owner->value_or(false)) co_return ADMINISTRATOR;
  co_return co_await pg::scalar<std::int64_t>(db, sql::kRoleMask, vantle_id, user_id);
}

boost::asio::awaitable<Result<std::int32_t, pg::Error>> get_highest_role_position(pg::Pool db, VantleId vantle_id,
                                                                                  UserId user_id) {
  // MAX over no roles still returns one row, holding NULL, hence the optional inside the scalar.
  auto pos = co_await pg::scalar<std::optional<std::int32_t>>(db, sql::kHighestPosition, vantle_id, user_id);
  if (!pos) co_return unexpected(std::move(pos).error());
  co_return pos->value_or(0);
}

}  // namespace davrel::access::permissions
