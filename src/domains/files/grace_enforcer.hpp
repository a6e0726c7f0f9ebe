#pragma once
#include <boost/asio/awaitable.hpp>

#include <string>

#include "common/result.hpp"
#include "common/stop.hpp"
#include "objectstore/seaweedfs.hpp"
#include "pg/pool.hpp"

namespace davrel::files::grace_period {

// Every hour runs one enforcement pass; a failed pass is logged and the loop
// goes on. Returns when the server stops (`stop`, a watch on the executor
// it runs on): at once while it waits, after the pass while one runs.
boost::asio::awaitable<void> run_grace_period_enforcer(pg::Pool db, objectstore::SeaweedClient seaweed,
                                                       Stopper::Watch stop);

// One pass: for every expired open grace period, deletes the vantle's oldest
// files (contents first, then the row with its bytes given back) until the
// vantle fits its pool, and resolves the period when it does. A file whose
// contents the store would not delete is skipped for this pass and the
// period stays open. Only a database failure ends a pass early; its text is
// the error.
boost::asio::awaitable<Result<void, std::string>> enforce_expired_grace_periods(pg::Pool db,
                                                                               objectstore::SeaweedClient seaweed);

}  // namespace davrel::files::grace_period
