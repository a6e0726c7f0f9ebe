#pragma once
// The one namespace that user names and vantle slugs share: a name is
// claimed by at most one account or vantle, compared in lower case.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>

#include "common/result.hpp"
#include "common/uuid.hpp"
#include "pg/error.hpp"
#include "pg/pool.hpp"

namespace davrel::names {

enum class Holder { user, vantle };

// Whether any account or vantle holds the name (in any letter case).
boost::asio::awaitable<Result<bool, pg::Error>> is_claimed(const pg::Pool& db, const std::string& name);
// Claims the name for an account or a vantle, inside the caller's
// transaction; a name already held fails with a unique violation.
boost::asio::awaitable<Result<std::uint64_t, pg::Error>> claim(const pg::Connection& c, const std::string& name,
                                                              Holder holder, const Uuid& id);
// Gives back the name that the vantle `vantle` holds, inside the caller's
// transaction; a claim of the same name by anyone else (a vantle that took
// the name after this one was deleted, an account) stays.
boost::asio::awaitable<Result<std::uint64_t, pg::Error>> release_vantle_name(const pg::Connection& c,
                                                                            const std::string& name,
                                                                            const Uuid& vantle);

}  // namespace davrel::names
