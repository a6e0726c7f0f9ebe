/*
 * Gathers a vantle's storage figures for one user and words that user's contribution as a
 * sentence. The figures come from four separate reads outside a transaction, so a change made
 * between them can show in one and not in another. The first read that fails ends the call with
 * its error.
 */
#include "domains/files/stats.hpp"

#include <fmt/format.h>

#include <limits>
#include <optional>

#include "domains/files/sql.hpp"
#include "domains/files/storage_pool.hpp"
#include "pg/typed.hpp"

namespace davrel::files::stats {

std::string format_storage_label(std::int64_t bytes) {
  if (bytes == 0) return "You haven't contributed storage to this vantle yet";
  constexpr std::int64_t kMiB = std::int64_t{1} << 20;
  constexpr std::int64_t kGiB = std::int64_t{1} << 30;
  constexpr std::int64_t kTiB = std::int64_t{1} << 40;
  const double x = static_cast<double>(bytes);
  double figure = 0;
  const char* unit = "GB";
  // The unit is picked before rounding, in powers of 1024: one byte short of 1 GiB reads
  // "1024.0MB", while 1.5 GiB reads "1.5GB".
  if (bytes >= kTiB) {
    figure = x / static_cast<double>(kTiB);
    unit = "TB";
  } else if (bytes < kGiB) {
    figure = x / static_cast<double>(kMiB);
    unit = "MB";
  } else {
    figure = x / static_cast<double>(kGiB);
  }
  // fmt rounds the exact binary value to nearest, ties to even.
  return fmt::format("You're supporting this vantle with {:.1f}{}", figure, unit);
}

boost::asio::awaitable<AppResult<StorageStatsResponse>> get_storage_stats_inner(pg::Pool db, VantleId vantle,
                                                                                UserId user) {
  DAVREL_CO_TRY_BIND(pool_bytes, co_await storage_pool::get_vantle_pool(db, vantle));
  DAVREL_CO_TRY_BIND(used, co_await storage_pool::get_vantle_used(db, vantle));
  DAVREL_CO_TRY_BIND(contribution, co_await pg::scalar<std::int64_t>(db, sql::kContribution, vantle, user));
  // An open period counts even after its expiry date, until it is marked resolved; none leaves the
  // field empty.
  DAVREL_CO_TRY_BIND(period, co_await pg::fetch_opt<GracePeriodInfo>(db, sql::kNewestOpenPeriod, vantle));
  StorageStatsResponse r;
  r.pool_total = *pool_bytes;
  r.pool_used = *used;
  // Figures from bad data could overflow the subtraction: it saturates.
  std::int64_t available = 0;
  // The subtraction overflows only when the two signs differ, so the larger operand tells which
  // end to saturate to. Without overflow, a pool of 5 GiB with 7 used gives -2, reported as 0
  // below.
  if (__builtin_sub_overflow(*pool_bytes, *used, &available))
    available = *pool_bytes > *used ? std::numeric_limits<std::int64_t>::max() : 0;
  r.pool_available = available > 0 ? available : 0;
  r.your_contribution = *contribution;
  r.supporting_label = format_storage_label(*contribution);
  r.grace_period = std::move(*period);
  co_return r;
}

}  // namespace davrel::files::stats
