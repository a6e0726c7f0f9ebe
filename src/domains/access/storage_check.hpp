#pragma once
// What runs after a vantle's storage pool may have shrunk because a member
// is gone (left, kicked or banned): the files domain's grace-period check.
// The member routes get it from the application state, which is built with
// the real check, so that they need not link the files domain.
#include <boost/asio/awaitable.hpp>

#include <functional>

#include "domains/ids.hpp"
#include "error/app_error.hpp"
#include "pg/pool.hpp"

namespace davrel::access {

using StorageCheck = std::function<boost::asio::awaitable<AppResult<void>>(pg::Pool, VantleId)>;

}  // namespace davrel::access
