#include "domains/accounts/auth_routes.hpp"

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "app/groups.hpp"
#include "app/state.hpp"
#include "config/config.hpp"
#include "domains/accounts/attempts.hpp"
#include "domains/accounts/caller.hpp"
#include "domains/accounts/jwt.hpp"
#include "domains/accounts/mfa.hpp"
#include "domains/accounts/password.hpp"
#include "domains/accounts/pending_login.hpp"
#include "domains/accounts/records.hpp"
#include "domains/accounts/rules.hpp"
#include "domains/accounts/session.hpp"
#include "domains/accounts/sign_in.hpp"
#include "domains/accounts/store.hpp"
#include "domains/accounts/used_codes.hpp"
#include "error/app_error.hpp"
#include "http/message.hpp"
#include "openapi/schema.hpp"
#include "pg/pool.hpp"
#include "web/extract.hpp"
#include "web/frame.hpp"
#include "web/reply.hpp"

namespace davrel::auth {

using boost::asio::awaitable;

// POST /api/v1/auth/login: AuthResponse and cookie, or MfaRequiredResponse.
using SignInReply = web::OneOf<web::WithCookie<AuthResponse>, MfaRequiredResponse>;

namespace store = accounts::store;

namespace {

constexpr std::string_view kInvalidMfaSession = "Invalid or expired MFA session";
constexpr std::string_view kInvalidMfaCode = "Invalid MFA code";

// Whether `code` is a code of the account's secret (`stored`, as the users
// row holds it) that has not been accepted before; a right code is used up
// here. A replayed code is a wrong one, whatever step it was accepted for.
awaitable<AppResult<bool>> accept_code(const app::AppState& state, const std::string& account,
                                       const std::string& stored, std::string_view code) {
  auto totp_secret = mfa::open_stored_secret(stored, state.settings->mfa_encryption_key);
  if (!totp_secret) co_return err(AppError::internal(fmt::format("TOTP error: {}", totp_secret.error())));
  auto step = mfa::matching_step(*totp_secret, code);
  if (!step) co_return err(AppError::internal(fmt::format("TOTP error: {}", step.error())));
  if (!*step) co_return false;
  co_return co_await accept_step(state.valkey, account, stored, **step);
}

// A code of the live second factor from a signed-in caller (setup and
// confirm while the factor is on). It counts against the account's wrong
// codes as the second login step's codes do, so a stolen session cannot
// guess the factor here either.
awaitable<AppResult<void>> check_live_code(const app::AppState& state, UserId user, const std::string& stored,
                                           std::string_view code) {
  const std::string account = user.to_string();
  DAVREL_CO_TRY_BIND(taken, co_await take_account_attempt(state.valkey, account));
  if (!*taken) co_return err(AppError::too_many_requests(kTooManyMfaAttempts));
  DAVREL_CO_TRY_BIND(good, co_await accept_code(state, account, stored, code));
  if (!*good) co_return err(AppError::unauthorized(kInvalidMfaCode));
  co_return co_await give_back_attempt(state.valkey, account);
}

}  // namespace

// ---- registration ----

namespace {

// POST /api/v1/auth/register (201, session cookie). Named so because
// `register` is a C++ keyword; its operation id is "register".
awaitable<AppResult<web::Created<web::WithCookie<AuthResponse>>>> register_user(const app::AppState& state,
                                                                                web::Json<RegisterRequest> body) {
  const RegisterRequest& req = *body;
  if (auto refusal = registration_error(req)) co_return err(AppError::bad_request(*refusal));

  DAVREL_CO_TRY_BIND(holder, co_await store::taken(state.db, req));
  if (*holder) co_return err(AppError::conflict(**holder));

  auto hash = co_await password::hash_password(req.password);
  if (!hash) co_return err(AppError::internal(fmt::format("Password hash error: {}", hash.error().message)));

  auto created = co_await store::create_user(state.db, req, *hash);
  if (!created) {
    const pg::Error* e = created.error().db_error();
    if (!e || !e->is_unique_violation()) co_return err(std::move(created).error());
    // A concurrent registration won the race; answer as the look-ups would
    // now that its rows are committed.
    DAVREL_CO_TRY_BIND(again, co_await store::taken(state.db, req));
    co_return err(AppError::conflict(again->value_or(store::kTakenText)));
  }

  auto secret = state.settings->jwt_secret.get();
  if (!secret) co_return err(AppError::internal("Token creation error: no signing secret is configured"));
  // A new account: the request's values and the column defaults.
  UserResponse user{.id = *created,
                    .email = req.email,
                    .username = req.username,
                    .display_name = req.display_name,
                    .mfa_enabled = false,
                    .subscription = "free"};
  DAVREL_CO_TRY_BIND(signed_in,
                     co_await complete_sign_in(state, SignInRoute::register_user,
                                               Identity{*created, req.username, req.email}, *secret, std::move(user)));
  co_return web::Created{std::move(*signed_in)};
}

// ---- password login and the second-factor step ----

awaitable<AppResult<SignInReply>> login(const app::AppState& state, web::Json<LoginRequest> body) {
  const LoginRequest& req = *body;
  DAVREL_CO_TRY_BIND(found, co_await store::find_login(state.db, req.email));
  if (!*found) {
    // Costs what a wrong password costs, so the answer's timing does not
    // tell which addresses have accounts.
    (void)co_await password::verify_password(req.password, std::string(password::dummy_hash()));
    co_return err(AppError::unauthorized("Invalid credentials"));
  }
  auto& [id, email, username, display_name, password_hash, mfa_enabled, mfa_secret, is_active] = **found;

  if (!is_active) co_return err(AppError::unauthorized("Account is disabled"));
  // Each password is counted as a wrong one before it is hashed, so
  // concurrent guesses cannot outrun the account's bound, and past the
  // bound nothing is hashed at all.
  const std::string password_key = password_failures_key(id.to_string());
  DAVREL_CO_TRY_BIND(allowed, co_await take_counted_attempt(state.valkey, password_key, kPasswordBound));
  if (!*allowed) co_return err(AppError::too_many_requests(kTooManyLoginAttempts));
  auto ok = co_await password::verify_password(req.password, password_hash);
  if (!ok) co_return err(AppError::internal(fmt::format("Password verification error: {}", ok.error().message)));
  if (!*ok) co_return err(AppError::unauthorized("Invalid credentials"));
  DAVREL_CO_TRY(co_await give_back_counted_attempt(state.valkey, password_key));

  auto secret = state.settings->jwt_secret.get();
  if (!mfa_enabled) {
    if (!secret) co_return err(AppError::internal("Token creation error: no signing secret is configured"));
    UserResponse user{
        .id = id, .email = email, .username = username, .display_name = display_name, .mfa_enabled = mfa_enabled};
    DAVREL_CO_TRY_BIND(signed_in, co_await complete_sign_in(state, SignInRoute::login, Identity{id, username, email},
                                                            *secret, std::move(user)));
    co_return SignInReply{std::move(*signed_in)};
  }

  // Second factor: a pending login, proven by a token that only the
  // second-factor step accepts.
  if (!secret) co_return err(AppError::internal("MFA session error: no signing secret is configured"));
  auto pending = jwt::create_access_token(id, username, email, *secret, jwt::Kind::mfa_pending);
  if (!pending) co_return err(AppError::internal(fmt::format("MFA session error: {}", pending.error().reason)));
  DAVREL_CO_TRY(co_await start_pending_login(state.valkey, *pending));
  co_return SignInReply{MfaRequiredResponse{.mfa_required = true, .mfa_session = std::move(*pending)}};
}

// POST /api/v1/auth/login/mfa
awaitable<AppResult<web::WithCookie<AuthResponse>>> login_mfa(const app::AppState& state,
                                                               web::Json<MfaVerifyRequest> body) {
  const MfaVerifyRequest& req = *body;
  auto secret = state.settings->jwt_secret.get();
  if (!secret) co_return err(AppError::unauthorized(kInvalidMfaSession));
  auto claims = jwt::verify_access_token(req.mfa_session, *secret, jwt::Kind::mfa_pending);
  if (!claims) co_return err(AppError::unauthorized(kInvalidMfaSession));

  // Each attempt is counted before its code is looked at, so concurrent
  // guesses cannot outrun the bounds, and a pending login that has ended
  // or an account out of attempts says nothing about whether a code was
  // right.
  std::string pending_key = pending_login_key(req.mfa_session);
  const std::string account = claims->sub.to_string();
  DAVREL_CO_TRY_BIND(attempt, co_await take_attempt(state.valkey, req.mfa_session, account));
  if (*attempt == kAccountLocked) co_return err(AppError::too_many_requests(kTooManyMfaAttempts));
  if (*attempt < 0) co_return err(AppError::unauthorized(kInvalidMfaSession));

  DAVREL_CO_TRY_BIND(stored, co_await store::enabled_mfa_secret(state.db, claims->sub));
  if (!*stored) co_return err(AppError::unauthorized("MFA not enabled"));

  // A right code is used up here, before the pending login is: of two
  // logins with one code only one goes on.
  DAVREL_CO_TRY_BIND(good, co_await accept_code(state, account, **stored, req.code));
  if (!*good) {
    // The last allowed wrong code ends the pending login. Should this delete
    // fail, the counter still refuses every later attempt.
    if (*attempt >= kMaxMfaFailures) (void)co_await state.valkey.del(pending_key);
    co_return err(AppError::unauthorized(kInvalidMfaCode));
  }

  // A right code is not a wrong one: the account's count gets it back.
  DAVREL_CO_TRY(co_await give_back_attempt(state.valkey, account));

  // Single use: of concurrent right answers only the one whose delete
  // removes the key goes on.
  auto deleted = co_await state.valkey.del(pending_key);
  if (!deleted) co_return err(AppError::internal(fmt::format("Valkey DEL error: {}", deleted.error().message)));
  if (*deleted == 0) co_return err(AppError::unauthorized(kInvalidMfaSession));

  co_return co_await complete_sign_in(state, SignInRoute::login_mfa,
                                      Identity{claims->sub, claims->username, claims->email}, *secret, UserResponse{});
}

// ---- refresh and logout ----

// POST /api/v1/auth/refresh
awaitable<AppResult<AuthResponse>> refresh(pg::Pool db, app::Settings settings, web::Json<RefreshRequest> body) {
  std::string digest = jwt::hash_token(body->refresh_token);
  auto secret = settings->jwt_secret.get();
  // Checked before the token is consumed: without a secret no new pair can
  // be issued, and the client keeps its token.
  if (!secret) co_return err(AppError::internal("Token error: no signing secret is configured"));

  DAVREL_CO_TRY_BIND(user_id, co_await store::consume_refresh_token(db, digest));
  if (!*user_id) co_return err(AppError::unauthorized("Invalid or expired refresh token"));

  DAVREL_CO_TRY_BIND(user, co_await active_account(db, **user_id));
  co_return co_await issue_token_pair(db, std::move(*user), *secret, "Token error");
}

// POST /api/v1/auth/logout; the body is optional and never refused.
awaitable<AppResult<web::WithCookie<MessageResponse>>> logout(const app::AppState& state, const http::Headers& headers,
                                                             web::OptionalJson<RefreshRequest> body) {
  auto sid = session::extract_session_cookie_from_headers(headers);
  // A browser session must not be ended from another site's page, as the
  // guarded routes refuse such requests too.
  if (sid) {
    auto origin = headers.get("origin");
    if (origin && !web::is_cookie_origin_allowed(*origin, headers.get("host"), state.settings->domains))
      co_return err(AppError::forbidden("Origin not allowed"));
  }
  if (const RefreshRequest* req = body.get()) {
    DAVREL_CO_TRY(co_await store::revoke_refresh_token(state.db, jwt::hash_token(req->refresh_token)));
  }
  if (sid) {
    // A failing session store does not keep anyone signed in on this
    // browser: the cookie is cleared below all the same.
    (void)co_await session::delete_session(state.valkey, *sid);
  }
  co_return web::WithCookie<MessageResponse>{MessageResponse{"Logged out"},
                                             session::clear_session_cookie(state.settings->domains.chat)};
}

// ---- second-factor enrolment ----

// POST /api/v1/auth/mfa/setup. While the second factor is on, only the
// holder of the live secret may replace it: the body must carry a code of
// that secret. Otherwise a body is ignored.
awaitable<AppResult<MfaSetupResponse>> mfa_setup(davrel::auth::AuthUser caller, const app::AppState& state,
                                                 web::OptionalJson<MfaSetupRequest> body) {
  auto key = mfa::storage_key(state.settings->mfa_encryption_key);
  if (!key) co_return err(AppError::internal(fmt::format("TOTP error: {}", key.error())));
  DAVREL_CO_TRY_BIND(live, co_await store::enabled_mfa_secret(state.db, caller.user_id));
  if (*live) {
    const MfaSetupRequest* req = body.get();
    if (!req) co_return err(AppError::unauthorized(kInvalidMfaCode));
    DAVREL_CO_TRY(co_await check_live_code(state, caller.user_id, **live, req->code));
  }

  auto created = mfa::generate_totp_secret(caller.email);
  if (!created) co_return err(AppError::internal(fmt::format("TOTP error: {}", created.error())));
  auto sealed = mfa::seal_secret(created->secret, *key);
  if (!sealed) co_return err(AppError::internal(fmt::format("TOTP error: {}", sealed.error())));
  // Written only over the secret that was checked: had the factor come on,
  // or its secret been replaced, since the look-up, the caller has proven
  // nothing about the secret now live.
  auto written = *live ? co_await store::replace_live_mfa_secret(state.db, caller.user_id, *sealed, **live)
                       : co_await store::store_mfa_secret(state.db, caller.user_id, *sealed);
  if (!written) co_return err(std::move(written).error());
  if (*written == 0) co_return err(AppError::unauthorized(kInvalidMfaCode));
  co_return MfaSetupResponse{.secret = std::move(created->secret), .qr_uri = std::move(created->uri)};
}

// POST /api/v1/auth/mfa/confirm. While the second factor is on, the code is
// one of the live secret and is counted as the second login step counts it;
// before that, a wrong code only fails the confirm.
awaitable<AppResult<MessageResponse>> mfa_confirm(davrel::auth::AuthUser caller, const app::AppState& state,
                                                  web::Json<MfaConfirmRequest> body) {
  DAVREL_CO_TRY_BIND(current, co_await store::mfa_state(state.db, caller.user_id));
  if (!current->mfa_secret) co_return err(AppError::bad_request("MFA not set up — call /mfa/setup first"));
  const std::string& stored = *current->mfa_secret;

  if (current->mfa_enabled) {
    DAVREL_CO_TRY(co_await check_live_code(state, caller.user_id, stored, body->code));
  } else {
    DAVREL_CO_TRY_BIND(good, co_await accept_code(state, caller.user_id.to_string(), stored, body->code));
    if (!*good) co_return err(AppError::bad_request(kInvalidMfaCode));
  }

  DAVREL_CO_TRY_BIND(enabled, co_await store::enable_mfa(state.db, caller.user_id, stored));
  if (*enabled == 0) {
    if (current->mfa_enabled) co_return err(AppError::unauthorized(kInvalidMfaCode));
    co_return err(AppError::bad_request(kInvalidMfaCode));
  }
  co_return MessageResponse{"MFA enabled"};
}

// ---- cross-domain exchange codes ----

// POST /api/v1/auth/exchange-code
awaitable<AppResult<ExchangeCodeResponse>> create_exchange_code(davrel::auth::AuthUser caller, pg::Pool db,
                                                                app::Settings settings,
                                                                web::Json<ExchangeCodeRequest> body) {
  if (!is_allowed_crossdomain_target(body->target_origin, settings->domains))
    co_return err(AppError::bad_request("Invalid target origin for cross-domain auth"));
  std::string code = generate_exchange_code();
  DAVREL_CO_TRY(co_await store::insert_exchange_code(db, caller.user_id, jwt::hash_token(code)));
  co_return ExchangeCodeResponse{std::move(code)};
}

// POST /api/v1/auth/exchange: a token pair for a live code; no session, no
// cookie.
awaitable<AppResult<AuthResponse>> exchange_code(pg::Pool db, app::Settings settings, web::Json<ExchangeRequest> body) {
  if (!body->code.starts_with(kExchangeCodePrefix)) co_return err(AppError::unauthorized("Invalid exchange code"));

  // Used up here, before anything else can fail.
  DAVREL_CO_TRY_BIND(user_id, co_await store::consume_exchange_code(db, jwt::hash_token(body->code)));
  if (!*user_id) co_return err(AppError::unauthorized("Invalid or expired exchange code"));

  DAVREL_CO_TRY_BIND(user, co_await active_account(db, **user_id));

  auto secret = settings->jwt_secret.get();
  if (!secret) co_return err(AppError::internal("Token creation error: no signing secret is configured"));
  co_return co_await issue_token_pair(db, std::move(*user), *secret, "Token creation error");
}

// ---- relay token and the caller's account ----

// POST /api/v1/auth/relay-token: an access token for the media relay; reads
// nothing but the caller.
awaitable<AppResult<RelayTokenResponse>> relay_token(davrel::auth::AuthUser caller, app::Settings settings) {
  auto secret = settings->jwt_secret.get();
  if (!secret) co_return err(AppError::internal("relay token sign: no signing secret is configured"));
  auto token = jwt::create_access_token(caller.user_id, caller.username, caller.email, *secret);
  if (!token) co_return err(AppError::internal(fmt::format("relay token sign: {}", token.error().reason)));
  co_return RelayTokenResponse{std::move(*token)};
}

// GET /api/v1/auth/me: the caller's account record.
awaitable<AppResult<UserResponse>> get_me(davrel::auth::AuthUser caller, pg::Pool db) {
  // The account can be gone while its session or token lives on: that is
  // the database's failure to answer, not a missing resource.
  DAVREL_CO_TRY_BIND(account, co_await store::account(db, caller.user_id));
  co_return std::move(*account).user();
}

}  // namespace

std::vector<web::SchemaRef> schemas() {
  return {openapi::schema_ref<RegisterRequest>(),   openapi::schema_ref<LoginRequest>(),
          openapi::schema_ref<AuthResponse>(),      openapi::schema_ref<UserResponse>(),
          openapi::schema_ref<MfaRequiredResponse>(), openapi::schema_ref<MfaVerifyRequest>(),
          openapi::schema_ref<RefreshRequest>(),    openapi::schema_ref<MfaSetupRequest>(),
          openapi::schema_ref<MfaSetupResponse>(),
          openapi::schema_ref<MfaConfirmRequest>(), openapi::schema_ref<MessageResponse>(),
          openapi::schema_ref<ExchangeCodeRequest>(), openapi::schema_ref<ExchangeCodeResponse>(),
          openapi::schema_ref<ExchangeRequest>(),   openapi::schema_ref<RelayTokenResponse>()};
}

void register_routes(const app::Groups& groups) {
  groups.signed_in.get("/api/v1/auth/me", DAVREL_HANDLER(auth::get_me), get_me_doc());
  groups.signed_in.post("/api/v1/auth/relay-token", DAVREL_HANDLER(auth::relay_token), relay_token_doc());
  groups.signed_in.post("/api/v1/auth/mfa/setup", DAVREL_HANDLER(auth::mfa_setup), mfa_setup_doc());
  groups.signed_in.post("/api/v1/auth/mfa/confirm", DAVREL_HANDLER(auth::mfa_confirm), mfa_confirm_doc());
  groups.signed_in.post("/api/v1/auth/exchange-code", DAVREL_HANDLER(auth::create_exchange_code),
                        create_exchange_code_doc());

  groups.pub.post("/api/v1/auth/register", web::named(&auth::register_user, {}, "register"), register_doc());
  groups.pub.post("/api/v1/auth/login", DAVREL_HANDLER(auth::login), login_doc());
  groups.pub.post("/api/v1/auth/login/mfa", DAVREL_HANDLER(auth::login_mfa), login_mfa_doc());
  groups.pub.post("/api/v1/auth/refresh", DAVREL_HANDLER(auth::refresh), refresh_doc());
  groups.pub.post("/api/v1/auth/logout", DAVREL_HANDLER(auth::logout), logout_doc());
  groups.pub.post("/api/v1/auth/exchange", DAVREL_HANDLER(auth::exchange_code), exchange_code_doc());
}

}  // namespace davrel::auth
