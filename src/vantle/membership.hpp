#pragma once
// The vantle look-ups shared by every per-vantle route. Each runs one
// statement and answers plain data; what a missing vantle or a negative
// answer means is the caller's business.
#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string_view>

#include "common/result.hpp"
#include "common/uuid.hpp"
#include "pg/error.hpp"
#include "pg/pool.hpp"

namespace davrel::vantle::membership {

// The id of the vantle with exactly this slug (case included), if any.
boost::asio::awaitable<Result<std::optional<Uuid>, pg::Error>> get_vantle_id_by_slug(pg::Pool db, std::string slug);

boost::asio::awaitable<Result<bool, pg::Error>> is_member(pg::Pool db, Uuid vantle_id, Uuid user_id);

// An active ban: one without end, or ending strictly after the database's
// NOW(). Membership is not looked at.
boost::asio::awaitable<Result<bool, pg::Error>> is_banned(pg::Pool db, Uuid vantle_id, Uuid user_id);

}  // namespace davrel::vantle::membership
