#pragma once
// Issuing tokens and sessions: the shared tail of the three sign-in routes,
// and the token pair of a refresh or an exchange.
#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

#include "app/state.hpp"
#include "domains/accounts/records.hpp"
#include "domains/ids.hpp"
#include "error/app_error.hpp"
#include "pg/pool.hpp"
#include "web/reply.hpp"

namespace davrel::auth {

// The three sign-in routes share one tail; they differ in where the user
// record comes from and in the order of its read among the writes.
enum class SignInRoute { register_user, login, login_mfa };

struct Identity {
  UserId id;
  std::string username;
  std::string email;
};

// `who` goes into the access token. `user` holds what the route already
// knows: everything for registration, the look-up row for login, nothing
// for the second-factor step (which reads the account here).
boost::asio::awaitable<AppResult<web::WithCookie<AuthResponse>>> complete_sign_in(const app::AppState& st,
                                                                                  SignInRoute route,
                                                                                  const Identity& who,
                                                                                  std::string_view secret,
                                                                                  UserResponse user);

// The account behind a consumed refresh token or exchange code, as the
// reply describes it; a disabled account gets no new tokens.
boost::asio::awaitable<AppResult<UserResponse>> active_account(const pg::Pool& db, UserId user_id);

// A new access token and a stored refresh token for `user`; `error_phrase`
// leads the log line of a signing failure.
boost::asio::awaitable<AppResult<AuthResponse>> issue_token_pair(const pg::Pool& db, UserResponse user,
                                                                 std::string_view secret,
                                                                 std::string_view error_phrase);

}  // namespace davrel::auth
