#pragma once
// A user's personal storage (the subscription tier's base plus the active
// storage packs) and the contribution of part of it to a vantle's pool.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "domains/ids.hpp"
#include "error/app_error.hpp"
#include "pg/error.hpp"
#include "pg/pool.hpp"

namespace davrel::files::personal {

inline constexpr std::int64_t kGiB = std::int64_t{1} << 30;
inline constexpr std::int64_t kTiB = std::int64_t{1} << 40;

// The base of a tier, by its exact text: "pro" 10 GiB, "max" 20 GiB, any
// other (that is "free") 1 GiB.
std::int64_t tier_base(std::string_view tier);
// What one active pack adds: "expansion" 20 GiB, "vault" 100 GiB, "archive"
// 1 TiB, any other text nothing.
std::int64_t pack_size(std::string_view pack);

// Figures summed over many rows are kept in 128 bits, so no count of packs
// or memberships can wrap around a check.
using Bytes = __int128;
std::string to_string(Bytes b);

// Tier base plus every active pack; no such user fails with Kind::no_row.
boost::asio::awaitable<Result<Bytes, pg::Error>> get_user_total_storage(const pg::Connection& c, UserId user);
// The user's contributions over all vantles, 0 with none.
boost::asio::awaitable<Result<Bytes, pg::Error>> get_user_contributed_total(const pg::Connection& c, UserId user);

// Sets the user's contribution to the vantle to `amount` when the user's
// contributions over all vantles, the new one in place of the old, stay
// within the personal storage; then runs the grace-period check. Refusals:
// 400 "Amount must be non-negative", 400 "Insufficient personal storage.
// Available: {} bytes, Would use: {} bytes". The quota test and the write
// hold a lock on the user's row, so two changes of one user never both pass
// against the old figures.
boost::asio::awaitable<AppResult<void>> contribute_storage(pg::Pool db, VantleId vantle, UserId user,
                                                           std::int64_t amount);

}  // namespace davrel::files::personal
