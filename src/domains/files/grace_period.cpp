#include "domains/files/grace_period.hpp"

#include <limits>
#include <optional>

#include "common/logging.hpp"
#include "domains/files/storage_pool.hpp"

namespace davrel::files::grace_period {

namespace {
// Held until the transaction ends. NO KEY UPDATE leaves the row's key alone,
// so joins (whose foreign-key check takes KEY SHARE) are not held up.
constexpr std::string_view kLockVantleSql = "SELECT 1 FROM vantles WHERE id = $1 FOR NO KEY UPDATE";
constexpr std::string_view kOpenPeriodExistsSql =
    "SELECT EXISTS(SELECT 1 FROM storage_grace_periods WHERE vantle_id = $1 AND resolved = false)";
constexpr std::string_view kOpenPeriodSql =
    "INSERT INTO storage_grace_periods (vantle_id, overage_bytes, expires_at) "
    "VALUES ($1, $2, NOW() + INTERVAL '90 days')";
constexpr std::string_view kResolvePeriodsSql =
    "UPDATE storage_grace_periods SET resolved = true WHERE vantle_id = $1 AND resolved = false";
}  // namespace

boost::asio::awaitable<AppResult<void>> check_and_create_grace_period(pg::Pool db, VantleId vantle_id) {
  std::optional<std::int64_t> opened;  // the overage of a period this check opened
  auto r = co_await db.transaction([&](pg::Connection& c) -> boost::asio::awaitable<AppResult<void>> {
    DAVREL_CO_TRY(co_await c.query(kLockVantleSql, vantle_id));
    DAVREL_CO_TRY_BIND(pool_bytes, co_await storage_pool::get_vantle_pool(c, vantle_id));
    DAVREL_CO_TRY_BIND(used, co_await storage_pool::get_vantle_used(c, vantle_id));
    if (*used > *pool_bytes) {
      DAVREL_CO_TRY_BIND(open, co_await c.query_one(kOpenPeriodExistsSql, vantle_id));
      DAVREL_CO_TRY_BIND(exists, open->get<bool>(0));
      if (*exists) co_return AppResult<void>{};
      std::int64_t overage = 0;
      // Only a pool made negative by bad data could overflow; saturate then.
      if (__builtin_sub_overflow(*used, *pool_bytes, &overage)) overage = std::numeric_limits<std::int64_t>::max();
      DAVREL_CO_TRY(co_await c.execute(kOpenPeriodSql, vantle_id, overage));
      opened = overage;
    } else {
      DAVREL_CO_TRY(co_await c.execute(kResolvePeriodsSql, vantle_id));
    }
    co_return AppResult<void>{};
  });
  if (!r) co_return r;
  // Logged once the period is committed.
  if (opened)
    logging::get("davrel_server::objectstore::orchestrator")
        ->warn("Grace period created for vantle {}: overage={} bytes", vantle_id.to_string(), *opened);
  co_return r;
}

}  // namespace davrel::files::grace_period
