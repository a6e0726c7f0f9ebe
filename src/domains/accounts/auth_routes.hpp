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
#include <boost/describe.hpp>

#include <optional>
#include <string>
#include <vector>

#include "app/groups.hpp"
#include "app/state.hpp"
#include "domains/accounts/caller.hpp"
#include "common/uuid.hpp"
#include "error/app_error.hpp"
#include "http/message.hpp"
#include "json/json.hpp"
#include "pg/pool.hpp"
#include "web/extract.hpp"
#include "web/frame.hpp"
#include "web/operation.hpp"
#include "web/reply.hpp"

namespace davrel::auth {

using boost::asio::awaitable;

// ---- records ----

struct RegisterRequest {
  std::string email;
  std::string password;
  std::string username;
  std::string display_name;
};
BOOST_DESCRIBE_STRUCT(RegisterRequest, (), (email, password, username, display_name))

struct LoginRequest {
  std::string email;
  std::string password;
};
BOOST_DESCRIBE_STRUCT(LoginRequest, (), (email, password))

struct MfaVerifyRequest {
  std::string mfa_session;
  std::string code;
};
BOOST_DESCRIBE_STRUCT(MfaVerifyRequest, (), (mfa_session, code))

struct RefreshRequest {
  std::string refresh_token;
};
BOOST_DESCRIBE_STRUCT(RefreshRequest, (), (refresh_token))

struct UserResponse {
  Uuid id;
  std::string email;
  std::string username;
  std::string display_name;
  std::optional<std::string> avatar_url;
  std::optional<std::string> bio;
  bool mfa_enabled = false;
  std::string subscription;
  bool is_platform_admin = false;
  bool onboarding_completed = false;
};
BOOST_DESCRIBE_STRUCT(UserResponse, (),
                      (id, email, username, display_name, avatar_url, bio, mfa_enabled, subscription,
                       is_platform_admin, onboarding_completed))

struct AuthResponse {
  std::string access_token;
  std::string refresh_token;
  UserResponse user;
};
BOOST_DESCRIBE_STRUCT(AuthResponse, (), (access_token, refresh_token, user))

struct MfaRequiredResponse {
  bool mfa_required = true;
  std::string mfa_session;
};
BOOST_DESCRIBE_STRUCT(MfaRequiredResponse, (), (mfa_required, mfa_session))

struct MfaSetupResponse {
  std::string secret;
  std::string qr_uri;
};
BOOST_DESCRIBE_STRUCT(MfaSetupResponse, (), (secret, qr_uri))

struct MfaConfirmRequest {
  std::string code;
};
BOOST_DESCRIBE_STRUCT(MfaConfirmRequest, (), (code))

struct ExchangeCodeRequest {
  std::string target_origin;
  static constexpr json::FieldDoc json_field_docs[] = {
      {"target_origin", "The target domain that will consume the exchange code (e.g. \"alice.davrel.com\")"}};
};
BOOST_DESCRIBE_STRUCT(ExchangeCodeRequest, (), (target_origin))

struct ExchangeCodeResponse {
  std::string code;
};
BOOST_DESCRIBE_STRUCT(ExchangeCodeResponse, (), (code))

struct ExchangeRequest {
  std::string code;
};
BOOST_DESCRIBE_STRUCT(ExchangeRequest, (), (code))

struct RelayTokenResponse {
  std::string token;
};
BOOST_DESCRIBE_STRUCT(RelayTokenResponse, (), (token))

// The shared one-field reply, `{"message": "…"}`.
using MessageResponse = web::MessageResponse;

// ---- the pending second-factor login in Valkey ----

inline constexpr int64_t kPendingLoginSeconds = 300;
// Wrong codes a pending login survives; the last one ends it.
inline constexpr int kMaxMfaFailures = 5;
// "mfa:{hash_token(token)}" and the attempt counter beside it.
std::string pending_login_key(std::string_view mfa_session_token);
std::string pending_attempts_key(std::string_view mfa_session_token);

// ---- cross-domain exchange codes ----

// "dvl_xc_" and 64 lower-case hexadecimal digits (32 random bytes).
inline constexpr std::string_view kExchangeCodePrefix = "dvl_xc_";
std::string generate_exchange_code();


// Whether a code may be issued for `target`. The value must be a bare host
// of [a-z0-9.-] (after an optional "http://" or "https://"), with ":digits"
// allowed only after "localhost"; the value as sent is then "localhost",
// "localhost:{port}", the bare main web domain, or ends with "." and one of
// the three domains (so any sub-domain of them). An empty domain setting
// matches nothing.
bool is_allowed_crossdomain_target(std::string_view target, const web::Domains& domains);
bool is_allowed_crossdomain_target(std::string_view target);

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
awaitable<AppResult<AuthResponse>> refresh(pg::Pool db, web::Json<RefreshRequest> body);
// POST /api/v1/auth/logout; the body is optional and never refused.
awaitable<AppResult<web::WithCookie<MessageResponse>>> logout(const app::AppState& state, const http::Headers& headers,
                                                             web::OptionalJson<RefreshRequest> body);
// POST /api/v1/auth/mfa/setup
awaitable<AppResult<MfaSetupResponse>> mfa_setup(davrel::auth::AuthUser caller, pg::Pool db);
// POST /api/v1/auth/mfa/confirm
awaitable<AppResult<MessageResponse>> mfa_confirm(davrel::auth::AuthUser caller, pg::Pool db,
                                                  web::Json<MfaConfirmRequest> body);

// GET /api/v1/auth/me: the caller's account record.
awaitable<AppResult<UserResponse>> get_me(davrel::auth::AuthUser caller, pg::Pool db);
// POST /api/v1/auth/relay-token: an access token for the media relay; reads
// nothing but the caller.
awaitable<AppResult<RelayTokenResponse>> relay_token(davrel::auth::AuthUser caller);
// POST /api/v1/auth/exchange-code
awaitable<AppResult<ExchangeCodeResponse>> create_exchange_code(davrel::auth::AuthUser caller, pg::Pool db,
                                                                web::Json<ExchangeCodeRequest> body);
// POST /api/v1/auth/exchange: a token pair for a live code; no session, no
// cookie.
awaitable<AppResult<AuthResponse>> exchange_code(pg::Pool db, web::Json<ExchangeRequest> body);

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
