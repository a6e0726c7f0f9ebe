#pragma once
// The rules the role, section, invite and ban routes share: who may manage
// which role, what names are accepted, when an expiry lies, and how invite
// codes are drawn. No HTTP types here.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "common/time.hpp"
#include "domains/ids.hpp"
#include "error/app_error.hpp"
#include "pg/pool.hpp"

namespace davrel::roles::rules {

inline constexpr std::string_view kRequiresManageRoles = "Requires MANAGE_ROLES permission";
inline constexpr std::string_view kAboveHighestRole = "Cannot manage roles at or above your highest role position";
inline constexpr std::string_view kCannotGrant = "Cannot grant permissions you do not hold";
inline constexpr std::string_view kRoleNameRule = "Role name must be 1-50 characters";
inline constexpr std::string_view kSectionNameRule = "Section name must be 1-100 characters";
inline constexpr std::string_view kExpiryOutOfRange = "expires_in_hours is out of range";
inline constexpr std::string_view kBanReasonRule = "Reason must be at most 4000 characters";

// The role-management rule, which every role route applies with the
// position of the role it acts on: the caller needs MANAGE_ROLES; the owner
// and holders of ADMINISTRATOR pass at once; anyone else may only touch
// positions strictly below their own highest role, and (`granted`, the mask
// the act would hand out) only grant bits they hold themselves.
boost::asio::awaitable<AppResult<void>> require_role_management(pg::Pool db, VantleId vantle, UserId caller,
                                                                std::int32_t target_position,
                                                                std::optional<std::int64_t> granted = std::nullopt);

// Whether a caller with `caller_mask` may hand out `granted`: with
// ADMINISTRATOR always, else only bits of its own.
constexpr bool may_grant(std::int64_t caller_mask, std::int64_t granted) {
  constexpr std::int64_t kAdministrator = static_cast<std::int64_t>(std::uint64_t{1} << 63);
  return (caller_mask & kAdministrator) != 0 || (granted & ~caller_mask) == 0;
}

// Not blank once Unicode White_Space is trimmed, and at most `max_bytes` of
// UTF-8 as sent (the name is stored as sent).
bool valid_name(std::string_view name, std::size_t max_bytes);

// A ban's reason, when given: at most 4000 bytes as sent.
bool valid_ban_reason(const std::optional<std::string>& reason);

// `now` plus `hours` hours, computed in checked 64-bit microseconds; none
// when the sum overflows, lies outside PostgreSQL's timestamptz range, or
// outside what the server's timestamps carry (1677-09-22 to 2262-04-11), so
// that every stored expiry can be read back.
std::optional<Timestamp> expiry_after_hours(Timestamp now, std::int64_t hours);

// Eight characters drawn uniformly (no modulo bias) from a CSPRNG over
// "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghjkmnpqrstuvwxyz23456789".
inline constexpr std::string_view kInviteAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghjkmnpqrstuvwxyz23456789";
std::string generate_invite_code();

}  // namespace davrel::roles::rules
