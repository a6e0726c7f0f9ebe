/*
 * Turns an identity into credentials: a signed access token, a refresh token that the database
 * keeps only as a digest, and, for the sign-in routes, a Valkey session with its cookie.
 * complete_sign_in runs that tail and reads account rows only where the route still lacks them.
 * issue_token_pair makes the same two tokens without a session, and active_account refuses a
 * disabled account. In both token paths signing comes first, so a signing failure writes nothing.
 */
#include "domains/accounts/sign_in.hpp"

#include <fmt/format.h>

#include "config/config.hpp"
#include "domains/accounts/jwt.hpp"
#include "domains/accounts/session.hpp"
#include "domains/accounts/store.hpp"

namespace davrel::auth {

using boost::asio::awaitable;
namespace store = accounts::store;


awaitable<AppResult<web::WithCookie<AuthResponse>>> complete_sign_in(const app::AppState& st, SignInRoute route,
                                                                     const Identity& who, std::string_view secret,
                                                                     UserResponse user) {
  auto token = jwt::create_access_token(who.id, who.username, who.email, secret);
  if (!token) {
    // The format is chosen at run time, hence fmt::runtime below: fmt otherwise wants a
    // compile-time constant.
    auto text = route == SignInRoute::login_mfa ? "Token error: {}" : "Token creation error: {}";
    co_return err(AppError::internal(fmt::format(fmt::runtime(text), token.error().reason)));
  }
  std::string refresh_token = jwt::generate_refresh_token();
  DAVREL_CO_TRY(co_await store::insert_refresh_token(st.db, who.id, jwt::hash_token(refresh_token)));

  // A copy, since the second-factor route replaces the names with those of the row, while the
  // access token already carries those of `who`.
  Identity in_session = who;
  if (route == SignInRoute::login_mfa) {
    // The second factor completes even for an account disabled meanwhile.
    // A missing row is the database's failure to answer (500).
    DAVREL_CO_TRY_BIND(account, co_await store::account(st.db, who.id));
    user = std::move(*account).user();
    in_session.username = user.username;
    in_session.email = user.email;
  }

  DAVREL_CO_TRY_BIND(session_id,
                     co_await session::create_session(st.valkey, in_session.id, in_session.username, in_session.email));

  if (route == SignInRoute::login) {
    // These five columns are not in the login look-up row. Registration skips both reads and
    // answers with `user` as passed in.
    DAVREL_CO_TRY_BIND(details, co_await store::login_details(st.db, who.id));
    user.avatar_url = std::move(details->avatar_url);
    user.bio = std::move(details->bio);
    user.subscription = std::move(details->subscription);
    user.is_platform_admin = details->is_platform_admin;
    user.onboarding_completed = details->onboarding_completed;
  }

  AuthResponse answer{
      .access_token = std::move(*token), .refresh_token = std::move(refresh_token), .user = std::move(user)};
  co_return web::WithCookie<AuthResponse>{std::move(answer),
                                          session::session_cookie(*session_id, st.settings->domains.chat)};
}

awaitable<AppResult<UserResponse>> active_account(const pg::Pool& db, UserId user_id) {
  DAVREL_CO_TRY_BIND(account, co_await store::account(db, user_id));
  if (!account->is_active) co_return err(AppError::unauthorized("Account is disabled"));
  co_return std::move(*account).user();
}

awaitable<AppResult<AuthResponse>> issue_token_pair(const pg::Pool& db, UserResponse user, std::string_view secret,
                                                    std::string_view error_phrase) {
  auto access = jwt::create_access_token(user.id, user.username, user.email, secret);
  if (!access) co_return err(AppError::internal(fmt::format("{}: {}", error_phrase, access.error().reason)));
  std::string refresh_token = jwt::generate_refresh_token();
  // Needs user.id, so it must run before `user` is moved into the answer.
  DAVREL_CO_TRY(co_await store::insert_refresh_token(db, user.id, jwt::hash_token(refresh_token)));
  co_return AuthResponse{
      .access_token = std::move(*access), .refresh_token = std::move(refresh_token), .user = std::move(user)};
}

}  // namespace davrel::auth
