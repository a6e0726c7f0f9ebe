/*
 * Runs the account statements against the pool and turns their rows into records, optionals or
 * affected-row counts. Functions that answer AppResult hold a registration rule and can refuse
 * with a text; the PgResult ones pass the database's outcome on and leave its meaning to the
 * caller. Conditions such as expiry, single use or an unchanged secret sit in the SQL itself, so a
 * write that misses its condition shows up as 0 rows or an empty optional, not as an error. Only
 * create_user spans several statements in one transaction.
 */
#include "domains/accounts/store.hpp"

#include <vector>

#include "domains/accounts/sql.hpp"
#include "domains/names/claims.hpp"
#include "pg/typed.hpp"

namespace davrel::accounts::store {

using boost::asio::awaitable;

namespace {

// The row a consuming statement returns (RETURNING id, user_id).
struct Consumed {
  Uuid id;
  UserId user_id;
};
// The described names have to match the RETURNING columns, because rows are decoded by field name.
BOOST_DESCRIBE_STRUCT(Consumed, (), (id, user_id))

// The owner named by the first row a consuming statement returned, if any.
PgResult<std::optional<UserId>> consume(const pg::Pool& db, std::string_view statement, const std::string& digest) {
  auto rows = co_await pg::fetch_all<Consumed>(db, statement, digest);
  if (!rows) co_return unexpected(std::move(rows).error());
  // No row means the digest is unknown, expired or already consumed; the three cases look alike to
  // the caller.
  if (rows->empty()) co_return std::optional<UserId>{};
  co_return std::optional<UserId>(rows->front().user_id);
}

}  // namespace

awaitable<AppResult<std::optional<std::string_view>>> taken(const pg::Pool& db, const auth::RegisterRequest& req) {
  // One user holding both the address and the username counts 1, two separate holders count 2;
  // either way the request is refused.
  DAVREL_CO_TRY_BIND(n, co_await pg::scalar<long>(db, sql::kCountTaken, req.email, req.username));
  if (*n > 0) co_return std::optional<std::string_view>(kTakenText);
  // The claims are asked apart from the users table, and only for the username, which is why this
  // refusal has its own text.
  DAVREL_CO_TRY_BIND(claimed, co_await names::is_claimed(db, req.username));
  if (*claimed) co_return std::optional<std::string_view>(kNameTakenText);
  co_return std::optional<std::string_view>();
}

awaitable<AppResult<UserId>> create_user(const pg::Pool& db, const auth::RegisterRequest& req,
                                         const std::string& password_hash) {
  co_return co_await db.transaction([&](pg::Connection& c) -> awaitable<AppResult<UserId>> {
    DAVREL_CO_TRY(co_await c.execute(sql::kLockEmail, req.email));
    DAVREL_CO_TRY_BIND(held, co_await pg::exists(c, sql::kEmailHeld, req.email));
    if (*held) co_return err(AppError::conflict(kTakenText));
    DAVREL_CO_TRY_BIND(
        id, co_await pg::scalar<UserId>(c, sql::kInsertUser, req.email, password_hash, req.display_name, req.username));
    // Follows the insert because the claim records the new user's id. A failure here returns an
    // error from the transaction, so the user row is not kept either.
    DAVREL_CO_TRY(co_await names::claim(c, req.username, names::Holder::user, id->uuid()));
    co_return *id;
  });
}

PgResult<std::optional<LoginRow>> find_login(const pg::Pool& db, const std::string& email) {
  auto rows = co_await pg::fetch_all<LoginRow>(db, sql::kLoginLookup, email);
  if (!rows) co_return unexpected(std::move(rows).error());
  if (rows->empty()) co_return std::optional<LoginRow>{};
  co_return std::optional<LoginRow>(std::move(rows->front()));
}

PgResult<LoginDetails> login_details(const pg::Pool& db, UserId id) {
  // Expects a row, as account() does: an unknown id is an error here, not an empty answer.
  co_return co_await pg::fetch_one<LoginDetails>(db, sql::kLoginAccount, id);
}

PgResult<AccountRow> account(const pg::Pool& db, UserId id) {
  co_return co_await pg::fetch_one<AccountRow>(db, sql::kAccount, id);
}

PgResult<std::uint64_t> insert_refresh_token(const pg::Pool& db, UserId user, const std::string& digest) {
  co_return co_await db.execute(sql::kInsertRefresh, user, digest);
}

PgResult<std::optional<UserId>> consume_refresh_token(const pg::Pool& db, const std::string& digest) {
  co_return co_await consume(db, sql::kConsumeRefresh, digest);
}

PgResult<std::uint64_t> revoke_refresh_token(const pg::Pool& db, const std::string& digest) {
  // Has no expiry condition, unlike consuming: an expired token is deleted too, and an unknown
  // digest gives 0 rows.
  co_return co_await db.execute(sql::kRevokeRefresh, digest);
}

PgResult<std::optional<std::string>> enabled_mfa_secret(const pg::Pool& db, UserId user) {
  auto v = co_await pg::scalar_opt<std::optional<std::string>>(db, sql::kMfaSecret, user);
  if (!v) co_return unexpected(std::move(v).error());
  // The outer optional is empty when no row matched, the inner one when the column is NULL. Both
  // collapse into one empty optional.
  co_return v->value_or(std::nullopt);
}

PgResult<MfaState> mfa_state(const pg::Pool& db, UserId user) {
  co_return co_await pg::fetch_one<MfaState>(db, sql::kReadSecret, user);
}

PgResult<std::uint64_t> store_mfa_secret(const pg::Pool& db, UserId user, const std::string& sealed) {
  // The arguments follow the statement's placeholders, secret as $1 and user as $2, the reverse of
  // enable_mfa. Swapping them would bind the wrong values.
  co_return co_await db.execute(sql::kStoreSecret, sealed, user);
}

PgResult<std::uint64_t> replace_live_mfa_secret(const pg::Pool& db, UserId user, const std::string& sealed,
                                                const std::string& live) {
  co_return co_await db.execute(sql::kReplaceLiveSecret, sealed, user, live);
}

PgResult<std::uint64_t> enable_mfa(const pg::Pool& db, UserId user, const std::string& stored) {
  co_return co_await db.execute(sql::kEnableMfa, user, stored);
}

PgResult<std::uint64_t> insert_exchange_code(const pg::Pool& db, UserId user, const std::string& digest) {
  co_return co_await db.execute(sql::kInsertExchangeCode, user, digest);
}

PgResult<std::optional<UserId>> consume_exchange_code(const pg::Pool& db, const std::string& digest) {
  // Marks the row used instead of deleting it, so unlike a refresh token the code's row remains
  // after consumption.
  co_return co_await consume(db, sql::kConsumeExchangeCode, digest);
}

PgResult<std::optional<users::UserProfileResponse>> profile(const pg::Pool& db, UserId user) {
  co_return co_await pg::fetch_opt<users::UserProfileResponse>(db, sql::kSelectProfile, user);
}

PgResult<std::uint64_t> update_profile(const pg::Pool& db, UserId user, const std::optional<std::string>& display_name,
                                       const std::optional<std::string>& bio) {
  // The case of both fields has to be tested first, or a single-field branch would take it and
  // drop the other value. An empty string counts as given and is written; only an absent optional
  // is left out.
  if (display_name && bio) co_return co_await db.execute(sql::kUpdateDisplayNameAndBio, user, *display_name, *bio);
  if (display_name) co_return co_await db.execute(sql::kUpdateDisplayName, user, *display_name);
  if (bio) co_return co_await db.execute(sql::kUpdateBio, user, *bio);
  co_return std::uint64_t{0};
}

PgResult<std::uint64_t> set_avatar(const pg::Pool& db, UserId user, const std::string& url) {
  co_return co_await db.execute(sql::kSetAvatar, url, user);
}

}  // namespace davrel::accounts::store
