#pragma once
// The look-up of an account by its user name, which every public per-user
// route (/{username}/…) starts with.
#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

#include "common/result.hpp"
#include "domains/ids.hpp"
#include "pg/error.hpp"
#include "pg/pool.hpp"

namespace davrel::names {

// The account whose user name is exactly `username`, if any.
boost::asio::awaitable<Result<std::optional<UserId>, pg::Error>> user_by_name(const pg::Pool& db,
                                                                               const std::string& username);

}  // namespace davrel::names
