#pragma once
#include <boost/asio/awaitable.hpp>

#include "pg/pool.hpp"
#include "storage/seaweedfs.hpp"

namespace davrel::storage::grace {

// Never returns: every hour runs one enforcement pass over the vantles whose
// storage grace period has expired; a failed pass is logged and the loop
// goes on.
boost::asio::awaitable<void> run_grace_period_enforcer(pg::Pool db, SeaweedClient seaweed);

}  // namespace davrel::storage::grace
