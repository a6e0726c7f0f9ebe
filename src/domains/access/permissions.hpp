#pragma once
// Per-vantle permission bits and the effective-permission look-ups every
// per-vantle permission check relies on. Masks are signed 64-bit: bit 63
// (ADMINISTRATOR) is the sign bit, so a mask holding it is negative.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <limits>

#include "common/result.hpp"
#include "domains/ids.hpp"
#include "pg/error.hpp"
#include "pg/pool.hpp"

namespace davrel::access::permissions {

inline constexpr std::int64_t MANAGE_VANTLE = 0x1;
inline constexpr std::int64_t MANAGE_TEXT_VANTLES = 0x2;
inline constexpr std::int64_t MANAGE_VOICE_VANTLES = 0x4;
inline constexpr std::int64_t MANAGE_FILE_VANTLES = 0x8;
inline constexpr std::int64_t MANAGE_ROLES = 0x10;
inline constexpr std::int64_t KICK_MEMBERS = 0x20;
inline constexpr std::int64_t BAN_MEMBERS = 0x40;
inline constexpr std::int64_t MUTE_MEMBERS = 0x80;
inline constexpr std::int64_t MANAGE_FILES = 0x100;
inline constexpr std::int64_t INVITE_MEMBERS = 0x200;
inline constexpr std::int64_t MODERATE_MESSAGES = 0x800;
inline constexpr std::int64_t ADMINISTRATOR = std::numeric_limits<std::int64_t>::min();  // bit 63

// True when `mask` grants `wanted`: it holds that bit, or ADMINISTRATOR,
// which passes every check (also a check for ADMINISTRATOR alone).
constexpr bool has_permission(std::int64_t mask, std::int64_t wanted) { return (mask & (wanted | ADMINISTRATOR)) != 0; }

// The user's effective mask in the vantle: exactly ADMINISTRATOR for the
// owner, otherwise the OR of the masks of the user's roles there (0 without
// roles). Membership is not consulted.
boost::asio::awaitable<Result<std::int64_t, pg::Error>> get_effective_permissions(pg::Pool db, VantleId vantle_id,
                                                                                  UserId user_id);

// The highest position among the user's roles in the vantle, 0 with none.
// The owner gets no special treatment here.
boost::asio::awaitable<Result<std::int32_t, pg::Error>> get_highest_role_position(pg::Pool db, VantleId vantle_id,
                                                                                  UserId user_id);

}  // namespace davrel::access::permissions
