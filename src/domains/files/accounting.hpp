#pragma once
// The two writes of a vantle's used bytes: the reservation that charges an
// upload only when it fits the pool, and the adjustment that gives bytes
// back. Both run under the vantle's row lock (sql::kLockVantle), in short
// transactions that never wait on the object store.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string_view>

#include "common/result.hpp"
#include "domains/ids.hpp"
#include "error/app_error.hpp"
#include "pg/error.hpp"
#include "pg/pool.hpp"

namespace davrel::files::accounting {

// The route by which each member sets what they give their vantle's pool;
// the refusal of an upload that does not fit names it, so that a client
// knows what to do.
inline constexpr std::string_view kContributeRoute = "/api/v1/vantles/{slug}/storage/contribute";

// Charges `size` bytes when used + size stays within the pool (the fit is
// inclusive). Otherwise 400 "Insufficient storage. Used: {} bytes, Pool: {}
// bytes, File: {} bytes. Members set what they give the pool with PATCH
// /api/v1/vantles/{slug}/storage/contribute" with the figures read under the
// same lock; no such vantle fails like any failed statement.
boost::asio::awaitable<AppResult<void>> try_reserve_storage(pg::Pool db, VantleId vantle_id, std::int64_t size);

// Adds `delta` (callers give bytes back with a negative one) to the used
// bytes, never below 0. No such vantle changes nothing.
boost::asio::awaitable<Result<void, pg::Error>> update_storage_used(pg::Pool db, VantleId vantle_id,
                                                                    std::int64_t delta);
// The same inside a transaction the caller holds (with the vantle locked).
boost::asio::awaitable<Result<void, pg::Error>> update_storage_used(const pg::Connection& c, VantleId vantle_id,
                                                                    std::int64_t delta);

}  // namespace davrel::files::accounting
