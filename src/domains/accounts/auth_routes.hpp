#pragma once
// Accounts: registration, password and second-factor sign-in, token refresh,
// logout, TOTP enrolment, cross-domain exchange codes, the media-relay token
// and the caller's account record.
//
// Public:    POST /api/v1/auth/register, /login, /login/mfa, /refresh, /logout,
//            /exchange
// Signed in: GET /api/v1/auth/me; POST /api/v1/auth/relay-token, /mfa/setup,
//            /mfa/confirm, /exchange-code
#include <boost/asio/awaitable.hpp>

#include <vector>

#include "app/groups.hpp"
#include "app/state.hpp"
#include "domains/accounts/caller.hpp"
#include "domains/accounts/records.hpp"
#include "error/app_error.hpp"
#include "http/message.hpp"
#include "pg/pool.hpp"
#include "web/extract.hpp"
#include "web/operation.hpp"
#include "web/reply.hpp"

namespace davrel::auth {

using boost::asio::awaitable;

// ---- handlers ----

// POST /api/v1/auth/register (201, session cookie). Named so because
// `register` is a C++ keyword; its operation id is "register".
awaitable<AppResult<web::Created<web::WithCookie<AuthResponse>>>> register_user(const app::AppState& state,
                                                                                web::Json<RegisterRequest> body);
// POST /api/v1/auth/login: AuthResponse and cookie, or MfaRequiredResponse.
using SignInReply = web::OneOf<web::WithCookie<AuthResponse>, MfaRequiredResponse>;
awaitable<AppResult<SignInReply>> login(const app::AppState& state, web::Json<LoginRequest> body);
// POST /api/v1/auth/login/mfa
awaitable<AppResult<web::WithCookie<AuthResponse>>> login_mfa(const app::AppState& state,
                                                               web::Json<MfaVerifyRequest> body);
// POST /api/v1/auth/refresh
awaitable<AppResult<AuthResponse>> refresh(pg::Pool db, app::Settings settings, web::Json<RefreshRequest> body);
// POST /api/v1/auth/logout; the body is optional and never refused.
awaitable<AppResult<web::WithCookie<MessageResponse>>> logout(const app::AppState& state, const http::Headers& headers,
                                                             web::OptionalJson<RefreshRequest> body);
// POST /api/v1/auth/mfa/setup
awaitable<AppResult<MfaSetupResponse>> mfa_setup(davrel::auth::AuthUser caller, pg::Pool db, app::Settings settings);
// POST /api/v1/auth/mfa/confirm
awaitable<AppResult<MessageResponse>> mfa_confirm(davrel::auth::AuthUser caller, pg::Pool db, app::Settings settings,
                                                  web::Json<MfaConfirmRequest> body);

// GET /api/v1/auth/me: the caller's account record.
awaitable<AppResult<UserResponse>> get_me(davrel::auth::AuthUser caller, pg::Pool db);
// POST /api/v1/auth/relay-token: an access token for the media relay; reads
// nothing but the caller.
awaitable<AppResult<RelayTokenResponse>> relay_token(davrel::auth::AuthUser caller, app::Settings settings);
// POST /api/v1/auth/exchange-code
awaitable<AppResult<ExchangeCodeResponse>> create_exchange_code(davrel::auth::AuthUser caller, pg::Pool db,
                                                                app::Settings settings,
                                                                web::Json<ExchangeCodeRequest> body);
// POST /api/v1/auth/exchange: a token pair for a live code; no session, no
// cookie.
awaitable<AppResult<AuthResponse>> exchange_code(pg::Pool db, app::Settings settings, web::Json<ExchangeRequest> body);

web::Operation register_doc();
web::Operation login_doc();
web::Operation login_mfa_doc();
web::Operation refresh_doc();
web::Operation logout_doc();
web::Operation mfa_setup_doc();
web::Operation mfa_confirm_doc();
web::Operation get_me_doc();
web::Operation relay_token_doc();
web::Operation create_exchange_code_doc();
web::Operation exchange_code_doc();

// The module's record schemas, for the document's components (some, such as
// MfaRequiredResponse, no operation names).
std::vector<web::SchemaRef> schemas();

void register_routes(const app::Groups& groups);

}  // namespace davrel::auth
