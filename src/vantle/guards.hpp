#pragma once
// The per-vantle guard chain every per-vantle route runs: slug → vantle id,
// then membership and/or a permission bit. Each step stops the handler with
// an AppError; the caller supplies its own refusal text where routes differ.
//
//   auto id = co_await vantle::guards::resolve_slug(db, *slug);
//   if (!id) co_return err(std::move(id).error());
//   if (auto ok = co_await vantle::guards::require_permission(db, *id, caller.user_id,
//           roles::permissions::BAN_MEMBERS, "Requires BAN_MEMBERS permission"); !ok)
//     co_return err(std::move(ok).error());
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "common/uuid.hpp"
#include "error/app_error.hpp"
#include "pg/pool.hpp"

namespace davrel::vantle::guards {

inline constexpr std::string_view kVantleNotFound = "Vantle not found";
inline constexpr std::string_view kNotAMember = "Not a member of this vantle";
inline constexpr std::string_view kInsufficientPermissions = "Insufficient permissions";

// The id of the vantle with exactly this slug; 404 "Vantle not found".
boost::asio::awaitable<AppResult<Uuid>> resolve_slug(pg::Pool db, std::string slug);

// 403 `refusal` unless the user has a membership row in the vantle.
boost::asio::awaitable<AppResult<void>> require_membership(pg::Pool db, Uuid vantle_id, Uuid user_id,
                                                           std::string refusal = std::string(kNotAMember));

// 403 `refusal` unless the user's effective mask in the vantle holds `wanted`
// or ADMINISTRATOR (the owner always passes). Membership is not tested.
boost::asio::awaitable<AppResult<void>> require_permission(pg::Pool db, Uuid vantle_id, Uuid user_id,
                                                           std::int64_t wanted, std::string refusal);

}  // namespace davrel::vantle::guards
