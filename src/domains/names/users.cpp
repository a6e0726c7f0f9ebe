/*
 * Finds an account's id from its user name, which is bound as given, without the lower-casing that
 * claims.cpp applies.
 */
#include "domains/names/users.hpp"

#include "pg/typed.hpp"

namespace davrel::names {

namespace {
constexpr std::string_view kUserByNameSql = "SELECT id FROM users WHERE username = $1";
}  // namespace

boost::asio::awaitable<Result<std::optional<UserId>, pg::Error>> user_by_name(const pg::Pool& db,
                                                                               const std::string& username) {
  // No matching row is an empty optional, not an error.
  co_return co_await pg::scalar_opt<UserId>(db, kUserByNameSql, username);
}

}  // namespace davrel::names
