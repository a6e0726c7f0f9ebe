#pragma once
#include <boost/asio/awaitable.hpp>

#include "pg/pool.hpp"
#include "objectstore/seaweedfs.hpp"

namespace davrel::files::grace_period {

// Never returns: every hour runs one enforcement pass over the vantles whose
// storage grace period has expired; a failed pass is logged and the loop
// goes on.
boost::asio::awaitable<void> run_grace_period_enforcer(pg::Pool db, objectstore::SeaweedClient seaweed);

}  // namespace davrel::files::grace_period
