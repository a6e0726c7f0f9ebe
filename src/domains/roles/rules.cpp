#include "domains/roles/rules.hpp"

#include <chrono>
#include <cstdint>
#include <limits>

#include "common/crypto.hpp"
#include "common/text.hpp"
#include "domains/access/permissions.hpp"

namespace davrel::roles::rules {

namespace perms = access::permissions;

boost::asio::awaitable<AppResult<void>> require_role_management(pg::Pool db, VantleId vantle, UserId caller,
                                                                std::int32_t target_position,
                                                                std::optional<std::int64_t> granted) {
  DAVREL_CO_TRY_BIND(mask, co_await perms::get_effective_permissions(db, vantle, caller));
  if (!perms::has_permission(*mask, perms::MANAGE_ROLES)) co_return err(AppError::forbidden(kRequiresManageRoles));
  // The owner's effective mask is exactly ADMINISTRATOR.
  if ((*mask & perms::ADMINISTRATOR) != 0) co_return AppResult<void>{};
  DAVREL_CO_TRY_BIND(highest, co_await perms::get_highest_role_position(db, vantle, caller));
  if (!(target_position < *highest)) co_return err(AppError::forbidden(kAboveHighestRole));
  if (granted && !may_grant(*mask, *granted)) co_return err(AppError::forbidden(kCannotGrant));
  co_return AppResult<void>{};
}

bool valid_name(std::string_view name, std::size_t max_bytes) {
  return !text::trim_white_space(name).empty() && name.size() <= max_bytes;
}

bool valid_ban_reason(const std::optional<std::string>& reason) {
  return !text::too_long(reason, text::kMaxLongTextBytes);
}

namespace {
constexpr std::int64_t kMicrosPerHour = 3'600'000'000LL;
// The start of PostgreSQL's timestamptz range, 4714-11-24T00:00:00Z BC, in
// microseconds since 1970. Its end (294277 AD) lies beyond a signed 64-bit
// count of microseconds since 1970, so the overflow test covers it.
constexpr std::int64_t kPgMinMicros = -210'866'803'200'000'000LL;
// A nanosecond Timestamp, in whole microseconds.
constexpr std::int64_t kTsMinMicros = std::numeric_limits<std::int64_t>::min() / 1000;
constexpr std::int64_t kTsMaxMicros = std::numeric_limits<std::int64_t>::max() / 1000;
}  // namespace

std::optional<Timestamp> expiry_after_hours(Timestamp now, std::int64_t hours) {
  using namespace std::chrono;
  const std::int64_t now_us = floor<microseconds>(now).time_since_epoch().count();
  std::int64_t delta = 0, end = 0;
  if (__builtin_mul_overflow(hours, kMicrosPerHour, &delta)) return std::nullopt;
  if (__builtin_add_overflow(now_us, delta, &end)) return std::nullopt;
  if (end < kPgMinMicros) return std::nullopt;
  if (end < kTsMinMicros || end > kTsMaxMicros) return std::nullopt;
  // The sub-microsecond part of `now` is kept, as far as it still fits.
  const auto sub_us = now.time_since_epoch().count() - now_us * 1000;
  const std::int64_t end_ns = end * 1000;
  if (end_ns > std::numeric_limits<std::int64_t>::max() - sub_us) return Timestamp(nanoseconds(end_ns));
  return Timestamp(nanoseconds(end_ns + sub_us));
}

std::string generate_invite_code() {
  constexpr std::size_t kLength = 8;
  const std::size_t n = kInviteAlphabet.size();  // 55
  // Bytes at or above the largest multiple of 55 are drawn again, so every
  // character is equally likely.
  const unsigned limit = 256 - 256 % n;
  std::string code;
  code.reserve(kLength);
  std::uint8_t buf[32];
  while (code.size() < kLength) {
    crypto::random_bytes(buf, sizeof buf);
    for (std::uint8_t b : buf) {
      if (b >= limit) continue;
      code += kInviteAlphabet[b % n];
      if (code.size() == kLength) break;
    }
  }
  return code;
}

}  // namespace davrel::roles::rules
