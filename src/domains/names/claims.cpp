#include "domains/names/claims.hpp"

#include "pg/typed.hpp"

namespace davrel::names {

namespace {
constexpr std::string_view kClaimedSql = "SELECT EXISTS(SELECT 1 FROM namespace WHERE name = LOWER($1))";
constexpr std::string_view kClaimForUserSql =
    "INSERT INTO namespace (name, entity_type, entity_id) VALUES (LOWER($1), 'user', $2)";
constexpr std::string_view kClaimForVantleSql =
    "INSERT INTO namespace (name, entity_type, entity_id) VALUES (LOWER($1), 'vantle', $2)";
constexpr std::string_view kReleaseVantleSql =
    "DELETE FROM namespace WHERE entity_type = 'vantle' AND name = LOWER($1)";
}  // namespace

boost::asio::awaitable<Result<bool, pg::Error>> is_claimed(const pg::Pool& db, const std::string& name) {
  co_return co_await pg::exists(db, kClaimedSql, name);
}

boost::asio::awaitable<Result<std::uint64_t, pg::Error>> claim(const pg::Connection& c, const std::string& name,
                                                              Holder holder, const Uuid& id) {
  co_return co_await c.execute(holder == Holder::user ? kClaimForUserSql : kClaimForVantleSql, name, id);
}

boost::asio::awaitable<Result<std::uint64_t, pg::Error>> release_vantle_name(const pg::Connection& c,
                                                                            const std::string& name) {
  co_return co_await c.execute(kReleaseVantleSql, name);
}

}  // namespace davrel::names
