#pragma once
// A vantle's storage figures: its pool (the sum of its members'
// contributions, never stored) and its used bytes.
#include <boost/asio/awaitable.hpp>

#include <cstdint>

#include "common/result.hpp"
#include "domains/ids.hpp"
#include "pg/error.hpp"
#include "pg/pool.hpp"

namespace davrel::files::storage_pool {

// The pool in bytes: 0 for a vantle without contributions (or no such vantle).
boost::asio::awaitable<Result<std::int64_t, pg::Error>> get_vantle_pool(pg::Pool db, VantleId vantle_id);
boost::asio::awaitable<Result<std::int64_t, pg::Error>> get_vantle_pool(const pg::Connection& db, VantleId vantle_id);

// The vantle's `storage_used`; no such vantle fails with Kind::no_row.
boost::asio::awaitable<Result<std::int64_t, pg::Error>> get_vantle_used(pg::Pool db, VantleId vantle_id);
boost::asio::awaitable<Result<std::int64_t, pg::Error>> get_vantle_used(const pg::Connection& db, VantleId vantle_id);

}  // namespace davrel::files::storage_pool
