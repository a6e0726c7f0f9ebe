#include "domains/names/claims.hpp"

#include "pg/typed.hpp"

namespace davrel::names {

namespace {
constexpr std::string_view kClaimedSql = "SELECT EXISTS(SELECT 1 FROM namespace WHERE name = LOWER($1))";
constexpr std::string_view kClaimForUserSql =
    "INSERT INTO namespace (name, entity_type, entity_id) VALUES (LOWER($1), 'user', $2)";
constexpr std::string_view kClaimForVantleSql =
    "INSERT INTO namespace (name, entity_type, entity_id) VALUES (LOWER($1), 'vantle', $2)";
// The name narrows the look-up to the primary key; the holder's id makes
// sure the claim is this vantle's and not one that took the name since.
constexpr std::string_view kReleaseVantleSql =
    "DELETE FROM namespace WHERE name = LOWER($1) AND entity_type = 'vantle' AND entity_id = $2";
}  // namespace

boost::asio::awaitable<Result<bool, pg::Error>> is_claimed(const pg::Pool& db, const std::string& name) {
  co_return co_await pg::exists(db, kClaimedSql, name);
}

boost::asio::awaitable<Result<std::uint64_t, pg::Error>> claim(const pg::Connection& c, const std::string& name,
                                                              Holder holder, const Uuid& id) {
  co_return co_await c.execute(holder == Holder::user ? kClaimForUserSql : kClaimForVantleSql, name, id);
}

boost::asio::awaitable<Result<std::uint64_t, pg::Error>> release_vantle_name(const pg::Connection& c,
                                                                            const std::string& name,
                                                                            const Uuid& vantle) {
  co_return co_await c.execute(kReleaseVantleSql, name, vantle);
}

}  // namespace davrel::names
