#pragma once
// The two writes of a vantle's used bytes: the reservation that charges an
// upload only when it fits the pool, and the adjustment that gives bytes
// back. Both run under the vantle's row lock (sql::kLockVantle), in short
// transactions that never wait on the object store.
#include <boost/asio/awaitable.hpp>

#include <cstdint>

#include "common/result.hpp"
#include "domains/ids.hpp"
#include "error/app_error.hpp"
#include "pg/error.hpp"
#include "pg/pool.hpp"

namespace davrel::files::accounting {

// Charges `size` bytes when used + size stays within the pool (the fit is
// inclusive). Otherwise 400 "Insufficient storage. Used: {} bytes, Pool: {}
// bytes, File: {} bytes" with the figures read under the same lock; no such
// vantle fails like any failed statement.
boost::asio::awaitable<AppResult<void>> try_reserve_storage(pg::Pool db, VantleId vantle_id, std::int64_t size);

// Adds `delta` (callers give bytes back with a negative one) to the used
// bytes, never below 0. No such vantle changes nothing.
boost::asio::awaitable<Result<void, pg::Error>> update_storage_used(pg::Pool db, VantleId vantle_id,
                                                                    std::int64_t delta);
// The same inside a transaction the caller holds (with the vantle locked).
boost::asio::awaitable<Result<void, pg::Error>> update_storage_used(const pg::Connection& c, VantleId vantle_id,
                                                                    std::int64_t delta);

}  // namespace davrel::files::accounting
