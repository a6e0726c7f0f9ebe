#pragma once
// A vantle's storage figures as a member sees them.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>

#include "domains/files/records.hpp"
#include "domains/ids.hpp"
#include "error/app_error.hpp"
#include "pg/pool.hpp"

namespace davrel::files::stats {

// The pool, the used and available bytes, the user's contribution with its
// sentence, and the vantle's newest open grace period. The caller has made
// sure the user is a member; a membership gone meanwhile fails (no row).
boost::asio::awaitable<AppResult<StorageStatsResponse>> get_storage_stats_inner(pg::Pool db, VantleId vantle,
                                                                                UserId user);

// "You haven't contributed storage to this vantle yet" for 0, otherwise
// "You're supporting this vantle with {:.1}{}" in MB, GB or TB, the unit
// chosen by the byte count itself.
std::string format_storage_label(std::int64_t bytes);

}  // namespace davrel::files::stats
