#pragma once
// Storage decisions that change a vantle's state.
#include <boost/asio/awaitable.hpp>

#include "domains/ids.hpp"
#include "error/app_error.hpp"
#include "pg/pool.hpp"

namespace davrel::files::grace_period {

// Run after a vantle's pool may have shrunk (a contribution lowered, a member
// gone). When the vantle uses more than its pool and has no open grace
// period, opens one of 90 days for the overage; when it fits, resolves every
// open one. Checks of one vantle are serialised by a lock on its row, so two
// running at once never open two periods. A vantle that does not exist fails
// like any failed statement (AppError Database).
boost::asio::awaitable<AppResult<void>> check_and_create_grace_period(pg::Pool db, VantleId vantle_id);

}  // namespace davrel::files::grace_period
