#pragma once
// The access step every per-vantle route runs: slug → vantle (id and
// owner), then membership and/or a permission bit. Each step stops the
// handler with an AppError; a route supplies its own refusal text where
// routes differ. It needs the database alone, so every domain (and the
// realtime gateway) checks membership, bans and rights the same way.
//
//   auto v = co_await access::permitted(db, *slug, caller.user_id,
//                                       access::permissions::BAN_MEMBERS, "Requires BAN_MEMBERS permission");
//   if (!v) co_return err(std::move(v).error());
#include <boost/asio/awaitable.hpp>
#include <boost/describe.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "domains/ids.hpp"
#include "error/app_error.hpp"
#include "pg/pool.hpp"

namespace davrel::access {

inline constexpr std::string_view kVantleNotFound = "Vantle not found";
inline constexpr std::string_view kNotAMember = "Not a member of this vantle";
inline constexpr std::string_view kInsufficientPermissions = "Insufficient permissions";

struct Vantle {
  VantleId id;
  UserId owner_id;
};
BOOST_DESCRIBE_STRUCT(Vantle, (), (id, owner_id))

// The vantle with exactly this slug (case included); 404 "Vantle not found".
boost::asio::awaitable<AppResult<Vantle>> resolve_slug(pg::Pool db, std::string slug);
// 403 `refusal` unless the user has a membership row in the vantle.
boost::asio::awaitable<AppResult<void>> require_membership(pg::Pool db, VantleId vantle, UserId user,
                                                           std::string refusal = std::string(kNotAMember));
// 403 `refusal` unless the user's effective mask in the vantle holds `wanted`
// or ADMINISTRATOR (the owner always passes). Membership is not tested.
boost::asio::awaitable<AppResult<void>> require_permission(pg::Pool db, VantleId vantle, UserId user,
                                                           std::int64_t wanted, std::string refusal);

// The two steps together: the slug's vantle, then membership (or the bit).
boost::asio::awaitable<AppResult<Vantle>> member_of(pg::Pool db, std::string slug, UserId caller,
                                                    std::string refusal = std::string(kNotAMember));
boost::asio::awaitable<AppResult<Vantle>> permitted(pg::Pool db, std::string slug, UserId caller,
                                                    std::int64_t wanted,
                                                    std::string refusal = std::string(kInsufficientPermissions));

// Plain look-ups; what a negative answer means is the caller's business.
boost::asio::awaitable<Result<bool, pg::Error>> is_member(pg::Pool db, VantleId vantle, UserId user);
// An active ban: one without end, or ending strictly after the database's
// NOW(). Membership is not looked at. Also inside a transaction (a join
// tests it with the vantle row locked).
boost::asio::awaitable<Result<bool, pg::Error>> is_banned(pg::Pool db, VantleId vantle, UserId user);
boost::asio::awaitable<Result<bool, pg::Error>> is_banned(pg::Connection& c, VantleId vantle, UserId user);

}  // namespace davrel::access
