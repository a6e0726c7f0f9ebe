#pragma once
// Typed data access for the account routes: each function runs the named
// statements of sql.hpp and answers records.
#include <boost/asio/awaitable.hpp>
#include <boost/describe.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "domains/accounts/records.hpp"
#include "domains/ids.hpp"
#include "error/app_error.hpp"
#include "pg/pool.hpp"

namespace davrel::accounts::store {

template <class T>
using PgResult = boost::asio::awaitable<Result<T, pg::Error>>;

inline constexpr std::string_view kTakenText = "Email or username already taken";
inline constexpr std::string_view kNameTakenText = "Name already taken";

// ---- registration

// Registration's look-ups, in order: the first that finds a holder answers
// with its refusal text.
boost::asio::awaitable<AppResult<std::optional<std::string_view>>> taken(const pg::Pool& db,
                                                                         const auth::RegisterRequest& req);
// The account and its name, written together or not at all. Registrations
// of one address in any letter case run one at a time, so case variants
// racing each other cannot both pass the look-ups.
boost::asio::awaitable<AppResult<UserId>> create_user(const pg::Pool& db, const auth::RegisterRequest& req,
                                                      const std::string& password_hash);

// ---- accounts

struct LoginRow {
  UserId id;
  std::string email;
  std::string username;
  std::string display_name;
  std::string password_hash;
  bool mfa_enabled = false;
  std::optional<std::string> mfa_secret;
  bool is_active = false;
};
BOOST_DESCRIBE_STRUCT(LoginRow, (),
                      (id, email, username, display_name, password_hash, mfa_enabled, mfa_secret, is_active))
// The account of an address in any letter case.
PgResult<std::optional<LoginRow>> find_login(const pg::Pool& db, const std::string& email);

// What a password login adds to its look-up row in the reply.
struct LoginDetails {
  std::optional<std::string> avatar_url;
  std::optional<std::string> bio;
  std::string subscription;
  bool is_platform_admin = false;
  bool onboarding_completed = false;
};
BOOST_DESCRIBE_STRUCT(LoginDetails, (), (avatar_url, bio, subscription, is_platform_admin, onboarding_completed))
PgResult<LoginDetails> login_details(const pg::Pool& db, UserId id);

// An account as the replies describe it, and whether it is active.
struct AccountRow : auth::UserResponse {
  bool is_active = false;

  auth::UserResponse user() && { return std::move(static_cast<auth::UserResponse&>(*this)); }
};
BOOST_DESCRIBE_STRUCT(AccountRow, (auth::UserResponse), (is_active))
// A missing row fails (Kind::no_row): the callers hold a token or session
// naming the account.
PgResult<AccountRow> account(const pg::Pool& db, UserId id);

// ---- refresh tokens (stored as digests)

PgResult<std::uint64_t> insert_refresh_token(const pg::Pool& db, UserId user, const std::string& digest);
// The owner of a live token, which is deleted on the way.
PgResult<std::optional<UserId>> consume_refresh_token(const pg::Pool& db, const std::string& digest);
PgResult<std::uint64_t> revoke_refresh_token(const pg::Pool& db, const std::string& digest);

// ---- the second factor (the stored, possibly sealed, secret)

// The secret of an account whose second factor is on; none when it is off
// or there is no such account.
PgResult<std::optional<std::string>> enabled_mfa_secret(const pg::Pool& db, UserId user);
// The secret set up so far, and whether the second factor is on.
struct MfaState {
  std::optional<std::string> mfa_secret;
  bool mfa_enabled = false;
};
BOOST_DESCRIBE_STRUCT(MfaState, (), (mfa_secret, mfa_enabled))
PgResult<MfaState> mfa_state(const pg::Pool& db, UserId user);
// A new secret while the second factor is off; 0 rows when it is on.
PgResult<std::uint64_t> store_mfa_secret(const pg::Pool& db, UserId user, const std::string& sealed);
// A new secret in place of `live`, the secret of the factor that is on; 0
// rows when `live` is no longer the account's secret.
PgResult<std::uint64_t> replace_live_mfa_secret(const pg::Pool& db, UserId user, const std::string& sealed,
                                                const std::string& live);
// Turns the second factor on if `stored` is still the account's secret; 0
// rows when it is not.
PgResult<std::uint64_t> enable_mfa(const pg::Pool& db, UserId user, const std::string& stored);

// ---- cross-domain exchange codes (stored as digests)

PgResult<std::uint64_t> insert_exchange_code(const pg::Pool& db, UserId user, const std::string& digest);
// The owner of a live, unused code, which is used up on the way.
PgResult<std::optional<UserId>> consume_exchange_code(const pg::Pool& db, const std::string& digest);

// ---- the caller's profile

PgResult<std::optional<users::UserProfileResponse>> profile(const pg::Pool& db, UserId user);
// Writes the fields given; with neither, nothing (updated_at stays).
PgResult<std::uint64_t> update_profile(const pg::Pool& db, UserId user, const std::optional<std::string>& display_name,
                                       const std::optional<std::string>& bio);
PgResult<std::uint64_t> set_avatar(const pg::Pool& db, UserId user, const std::string& url);

}  // namespace davrel::accounts::store
