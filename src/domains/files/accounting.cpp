/*
 * Changes a vantle's used bytes inside database transactions that first take the vantle's row
 * lock, so that concurrent uploads and deletions of one vantle queue up. Reserving may refuse,
 * with an error meant for the client; adjusting reports only database errors.
 */
#include "domains/files/accounting.hpp"

#include <string>

#include "domains/files/sql.hpp"
#include "domains/files/storage_pool.hpp"

namespace davrel::files::accounting {

boost::asio::awaitable<AppResult<void>> try_reserve_storage(pg::Pool db, VantleId vantle_id, std::int64_t size) {
  co_return co_await db.transaction([&](pg::Connection& c) -> boost::asio::awaitable<AppResult<void>> {
    DAVREL_CO_TRY(co_await c.query(sql::kLockVantle, vantle_id));
    // The test and the charge are one statement, and the row count tells the outcome: above 0 the
    // bytes are charged, 0 means nothing was changed.
    DAVREL_CO_TRY_BIND(charged, co_await c.execute(sql::kReserve, size, vantle_id));
    if (*charged > 0) co_return AppResult<void>{};
    // Both figures are read through c, still under the lock, so the message shows the state that
    // led to the refusal.
    DAVREL_CO_TRY_BIND(pool_bytes, co_await storage_pool::get_vantle_pool(c, vantle_id));
    DAVREL_CO_TRY_BIND(used, co_await storage_pool::get_vantle_used(c, vantle_id));
    co_return err(AppError::bad_request(
        "Insufficient storage. Used: " + std::to_string(*used) + " bytes, Pool: " + std::to_string(*pool_bytes) +
        " bytes, File: " + std::to_string(size) + " bytes. Members set what they give the pool with PATCH " +
        std::string(kContributeRoute)));
  });
}

boost::asio::awaitable<Result<void, pg::Error>> update_storage_used(const pg::Connection& c, VantleId vantle_id,
                                                                    std::int64_t delta) {
  // The row count is dropped, so an adjustment that matches no vantle still counts as success.
  auto r = co_await c.execute(sql::kAdjustUsed, delta, vantle_id);
  if (!r) co_return unexpected(std::move(r).error());
  co_return Result<void, pg::Error>{};
}

boost::asio::awaitable<Result<void, pg::Error>> update_storage_used(pg::Pool db, VantleId vantle_id,
                                                                    std::int64_t delta) {
  co_return co_await db.transaction([&](pg::Connection& c) -> boost::asio::awaitable<Result<void, pg::Error>> {
    if (auto lock = co_await c.query(sql::kLockVantle, vantle_id); !lock) co_return unexpected(std::move(lock).error());
    co_return co_await update_storage_used(c, vantle_id, delta);
  });
}

}  // namespace davrel::files::accounting
