#include "domains/accounts/auth_routes.hpp"

#include <fmt/format.h>

#include "config/config.hpp"
#include "domains/accounts/jwt.hpp"
#include "domains/accounts/mfa.hpp"
#include "domains/accounts/password.hpp"
#include "domains/accounts/rules.hpp"
#include "domains/accounts/pending_login.hpp"
#include "domains/accounts/session.hpp"
#include "domains/accounts/sign_in.hpp"
#include "domains/accounts/store.hpp"
#include "openapi/schema.hpp"
#include "web/frame.hpp"

namespace davrel::auth {

namespace store = accounts::store;

namespace {

constexpr std::string_view kInvalidMfaSession = "Invalid or expired MFA session";

AppError db_error(pg::Error e) { return AppError(std::move(e)); }

}  // namespace

// ---- registration ----

awaitable<AppResult<web::Created<web::WithCookie<AuthResponse>>>> register_user(const app::AppState& state,
                                                                                web::Json<RegisterRequest> body) {
  const RegisterRequest& req = *body;
  if (auto refusal = registration_error(req)) co_return err(AppError::bad_request(std::string(*refusal)));

  auto holder = co_await store::taken(state.db, req);
  if (!holder) co_return err(std::move(holder).error());
  if (*holder) co_return err(AppError::conflict(std::string(**holder)));

  auto hash = co_await password::hash_password(req.password);
  if (!hash) co_return err(AppError::internal(fmt::format("Password hash error: {}", hash.error().message)));

  auto created = co_await store::create_user(state.db, req, *hash);
  if (!created) {
    const pg::Error* e = created.error().db_error();
    if (!e || !e->is_unique_violation()) co_return err(std::move(created).error());
    // A concurrent registration won the race; answer as the look-ups would
    // now that its rows are committed.
    auto again = co_await store::taken(state.db, req);
    if (!again) co_return err(std::move(again).error());
    co_return err(AppError::conflict(std::string(again->value_or(store::kTakenText))));
  }

  auto secret = state.settings->jwt_secret.get();
  if (!secret) co_return err(AppError::internal("Token creation error: no signing secret is configured"));
  // A new account: the request's values and the column defaults.
  UserResponse user{*created, req.email, req.username, req.display_name, std::nullopt, std::nullopt,
                    false,    "free",    false,        false};
  auto signed_in = co_await complete_sign_in(state, SignInRoute::register_user,
                                             Identity{*created, req.username, req.email}, *secret, std::move(user));
  if (!signed_in) co_return err(std::move(signed_in).error());
  co_return web::Created{std::move(*signed_in)};
}

// ---- password login and the second-factor step ----

awaitable<AppResult<SignInReply>> login(const app::AppState& state, web::Json<LoginRequest> body) {
  const LoginRequest& req = *body;
  auto found = co_await store::find_login(state.db, req.email);
  if (!found) co_return err(db_error(std::move(found).error()));
  if (!*found) {
    // Costs what a wrong password costs, so the answer's timing does not
    // tell which addresses have accounts.
    (void)co_await password::verify_password(req.password, std::string(password::dummy_hash()));
    co_return err(AppError::unauthorized("Invalid credentials"));
  }
  auto& [id, email, username, display_name, password_hash, mfa_enabled, mfa_secret, is_active] = **found;

  if (!is_active) co_return err(AppError::unauthorized("Account is disabled"));
  auto ok = co_await password::verify_password(req.password, password_hash);
  if (!ok) co_return err(AppError::internal(fmt::format("Password verification error: {}", ok.error().message)));
  if (!*ok) co_return err(AppError::unauthorized("Invalid credentials"));

  auto secret = state.settings->jwt_secret.get();
  if (!mfa_enabled) {
    if (!secret) co_return err(AppError::internal("Token creation error: no signing secret is configured"));
    UserResponse user{id, email, username, display_name, std::nullopt, std::nullopt, mfa_enabled, "", false, false};
    auto signed_in =
        co_await complete_sign_in(state, SignInRoute::login, Identity{id, username, email}, *secret, std::move(user));
    if (!signed_in) co_return err(std::move(signed_in).error());
    co_return SignInReply{std::move(*signed_in)};
  }

  // Second factor: a pending login, proven by a token that only the
  // second-factor step accepts.
  if (!secret) co_return err(AppError::internal("MFA session error: no signing secret is configured"));
  auto pending = jwt::create_access_token(id, username, email, *secret, jwt::Kind::mfa_pending);
  if (!pending) co_return err(AppError::internal(fmt::format("MFA session error: {}", pending.error().reason)));
  if (auto r = co_await start_pending_login(state.valkey, *pending); !r) co_return err(std::move(r).error());
  co_return SignInReply{MfaRequiredResponse{true, std::move(*pending)}};
}

awaitable<AppResult<web::WithCookie<AuthResponse>>> login_mfa(const app::AppState& state,
                                                               web::Json<MfaVerifyRequest> body) {
  const MfaVerifyRequest& req = *body;
  auto secret = state.settings->jwt_secret.get();
  if (!secret) co_return err(AppError::unauthorized(std::string(kInvalidMfaSession)));
  auto claims = jwt::verify_access_token(req.mfa_session, *secret, jwt::Kind::mfa_pending);
  if (!claims) co_return err(AppError::unauthorized(std::string(kInvalidMfaSession)));

  // Each attempt is counted before its code is looked at, so concurrent
  // guesses cannot outrun the bounds, and a pending login that has ended
  // or an account out of attempts says nothing about whether a code was
  // right.
  std::string pending_key = pending_login_key(req.mfa_session);
  const std::string account = claims->sub.to_string();
  auto attempt = co_await take_attempt(state.valkey, req.mfa_session, account);
  if (!attempt) co_return err(std::move(attempt).error());
  if (*attempt == kAccountLocked) co_return err(AppError::too_many_requests(std::string(kTooManyMfaAttempts)));
  if (*attempt < 0) co_return err(AppError::unauthorized(std::string(kInvalidMfaSession)));

  auto stored = co_await store::enabled_mfa_secret(state.db, claims->sub);
  if (!stored) co_return err(db_error(std::move(stored).error()));
  if (!*stored) co_return err(AppError::unauthorized("MFA not enabled"));

  auto totp_secret = mfa::open_stored_secret(**stored, state.settings->mfa_encryption_key);
  if (!totp_secret) co_return err(AppError::internal(fmt::format("TOTP error: {}", totp_secret.error())));
  auto good = mfa::verify_totp(*totp_secret, req.code);
  if (!good) co_return err(AppError::internal(fmt::format("TOTP error: {}", good.error())));
  if (!*good) {
    // The last allowed wrong code ends the pending login. Should this delete
    // fail, the counter still refuses every later attempt.
    if (*attempt >= kMaxMfaFailures) (void)co_await state.valkey.del(pending_key);
    co_return err(AppError::unauthorized("Invalid MFA code"));
  }

  // A right code is not a wrong one: the account's count gets it back.
  if (auto r = co_await give_back_attempt(state.valkey, account); !r) co_return err(std::move(r).error());

  // Single use: of concurrent right answers only the one whose delete
  // removes the key goes on.
  auto deleted = co_await state.valkey.del(pending_key);
  if (!deleted) co_return err(AppError::internal(fmt::format("Valkey DEL error: {}", deleted.error().message)));
  if (*deleted == 0) co_return err(AppError::unauthorized(std::string(kInvalidMfaSession)));

  co_return co_await complete_sign_in(state, SignInRoute::login_mfa,
                                      Identity{claims->sub, claims->username, claims->email}, *secret, UserResponse{});
}

// ---- refresh and logout ----

awaitable<AppResult<AuthResponse>> refresh(pg::Pool db, app::Settings settings, web::Json<RefreshRequest> body) {
  std::string digest = jwt::hash_token(body->refresh_token);
  auto secret = settings->jwt_secret.get();
  // Checked before the token is consumed: without a secret no new pair can
  // be issued, and the client keeps its token.
  if (!secret) co_return err(AppError::internal("Token error: no signing secret is configured"));

  auto user_id = co_await store::consume_refresh_token(db, digest);
  if (!user_id) co_return err(db_error(std::move(user_id).error()));
  if (!*user_id) co_return err(AppError::unauthorized("Invalid or expired refresh token"));

  auto user = co_await active_account(db, **user_id);
  if (!user) co_return err(std::move(user).error());
  co_return co_await issue_token_pair(db, std::move(*user), *secret, "Token error");
}

awaitable<AppResult<web::WithCookie<MessageResponse>>> logout(const app::AppState& state, const http::Headers& headers,
                                                             web::OptionalJson<RefreshRequest> body) {
  auto sid = session::extract_session_cookie_from_headers(headers);
  // A browser session must not be ended from another site's page, as the
  // guarded routes refuse such requests too.
  if (sid) {
    auto origin = headers.get("origin");
    if (origin && !web::is_allowed_origin(*origin, state.settings->domains))
      co_return err(AppError::forbidden("Origin not allowed"));
  }
  if (const RefreshRequest* req = body.get()) {
    if (auto r = co_await store::revoke_refresh_token(state.db, jwt::hash_token(req->refresh_token)); !r)
      co_return err(db_error(std::move(r).error()));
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

awaitable<AppResult<MfaSetupResponse>> mfa_setup(davrel::auth::AuthUser caller, pg::Pool db, app::Settings settings) {
  auto key = mfa::storage_key(settings->mfa_encryption_key);
  if (!key) co_return err(AppError::internal(fmt::format("TOTP error: {}", key.error())));
  auto created = mfa::generate_totp_secret(caller.email);
  if (!created) co_return err(AppError::internal(fmt::format("TOTP error: {}", created.error())));
  auto sealed = mfa::seal_secret(created->secret, *key);
  if (!sealed) co_return err(AppError::internal(fmt::format("TOTP error: {}", sealed.error())));
  if (auto r = co_await store::store_mfa_secret(db, caller.user_id, *sealed); !r)
    co_return err(db_error(std::move(r).error()));
  co_return MfaSetupResponse{std::move(created->secret), std::move(created->uri)};
}

awaitable<AppResult<MessageResponse>> mfa_confirm(davrel::auth::AuthUser caller, pg::Pool db, app::Settings settings,
                                                  web::Json<MfaConfirmRequest> body) {
  auto stored = co_await store::mfa_secret(db, caller.user_id);
  if (!stored) co_return err(db_error(std::move(stored).error()));
  if (!*stored) co_return err(AppError::bad_request("MFA not set up — call /mfa/setup first"));

  auto totp_secret = mfa::open_stored_secret(**stored, settings->mfa_encryption_key);
  if (!totp_secret) co_return err(AppError::internal(fmt::format("TOTP error: {}", totp_secret.error())));
  auto good = mfa::verify_totp(*totp_secret, body->code);
  if (!good) co_return err(AppError::internal(fmt::format("TOTP error: {}", good.error())));
  if (!*good) co_return err(AppError::bad_request("Invalid MFA code"));

  auto enabled = co_await store::enable_mfa(db, caller.user_id, **stored);
  if (!enabled) co_return err(db_error(std::move(enabled).error()));
  if (*enabled == 0) co_return err(AppError::bad_request("Invalid MFA code"));
  co_return MessageResponse{"MFA enabled"};
}

// ---- cross-domain exchange codes ----

awaitable<AppResult<ExchangeCodeResponse>> create_exchange_code(davrel::auth::AuthUser caller, pg::Pool db,
                                                                app::Settings settings,
                                                                web::Json<ExchangeCodeRequest> body) {
  if (!is_allowed_crossdomain_target(body->target_origin, settings->domains))
    co_return err(AppError::bad_request("Invalid target origin for cross-domain auth"));
  std::string code = generate_exchange_code();
  if (auto r = co_await store::insert_exchange_code(db, caller.user_id, jwt::hash_token(code)); !r)
    co_return err(db_error(std::move(r).error()));
  co_return ExchangeCodeResponse{std::move(code)};
}

awaitable<AppResult<AuthResponse>> exchange_code(pg::Pool db, app::Settings settings, web::Json<ExchangeRequest> body) {
  if (!body->code.starts_with(kExchangeCodePrefix)) co_return err(AppError::unauthorized("Invalid exchange code"));

  // Used up here, before anything else can fail.
  auto user_id = co_await store::consume_exchange_code(db, jwt::hash_token(body->code));
  if (!user_id) co_return err(db_error(std::move(user_id).error()));
  if (!*user_id) co_return err(AppError::unauthorized("Invalid or expired exchange code"));

  auto user = co_await active_account(db, **user_id);
  if (!user) co_return err(std::move(user).error());

  auto secret = settings->jwt_secret.get();
  if (!secret) co_return err(AppError::internal("Token creation error: no signing secret is configured"));
  co_return co_await issue_token_pair(db, std::move(*user), *secret, "Token creation error");
}

// ---- relay token and the caller's account ----

awaitable<AppResult<RelayTokenResponse>> relay_token(davrel::auth::AuthUser caller, app::Settings settings) {
  auto secret = settings->jwt_secret.get();
  if (!secret) co_return err(AppError::internal("relay token sign: no signing secret is configured"));
  auto token = jwt::create_access_token(caller.user_id, caller.username, caller.email, *secret);
  if (!token) co_return err(AppError::internal(fmt::format("relay token sign: {}", token.error().reason)));
  co_return RelayTokenResponse{std::move(*token)};
}

awaitable<AppResult<UserResponse>> get_me(davrel::auth::AuthUser caller, pg::Pool db) {
  // The account can be gone while its session or token lives on: that is
  // the database's failure to answer, not a missing resource.
  auto account = co_await store::account(db, caller.user_id);
  if (!account) co_return err(db_error(std::move(account).error()));
  co_return std::move(*account).user();
}

std::vector<web::SchemaRef> schemas() {
  return {openapi::schema_ref<RegisterRequest>(),   openapi::schema_ref<LoginRequest>(),
          openapi::schema_ref<AuthResponse>(),      openapi::schema_ref<UserResponse>(),
          openapi::schema_ref<MfaRequiredResponse>(), openapi::schema_ref<MfaVerifyRequest>(),
          openapi::schema_ref<RefreshRequest>(),    openapi::schema_ref<MfaSetupResponse>(),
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
