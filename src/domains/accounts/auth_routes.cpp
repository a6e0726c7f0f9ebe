#include "domains/accounts/auth_routes.hpp"

#include "domains/names/claims.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "domains/accounts/jwt.hpp"
#include "domains/accounts/mfa.hpp"
#include "domains/accounts/password.hpp"
#include "domains/accounts/validate.hpp"
#include "config/config.hpp"
#include "json/json.hpp"
#include "openapi/schema.hpp"
#include "domains/accounts/session.hpp"

namespace davrel::auth {


namespace {

// ---- statements ----

constexpr std::string_view kCountTakenSql =
    "SELECT COUNT(*) FROM users WHERE LOWER(email) = LOWER($1) OR LOWER(username) = LOWER($2)";
constexpr std::string_view kInsertUserSql =
    "INSERT INTO users (email, password_hash, display_name, username) VALUES ($1, $2, $3, $4) RETURNING id";
// A transaction lock per lower-cased address (the two-key form keeps it
// apart from the single-key locks of the migration runner).
constexpr std::string_view kLockEmailSql = "SELECT pg_advisory_xact_lock(1, hashtext(LOWER($1)))";
constexpr std::string_view kEmailHeldSql = "SELECT EXISTS(SELECT 1 FROM users WHERE LOWER(email) = LOWER($1))";
constexpr std::string_view kInsertRefreshSql =
    "INSERT INTO refresh_tokens (user_id, token_hash, expires_at) VALUES ($1, $2, NOW() + INTERVAL '30 days')";
constexpr std::string_view kLoginLookupSql =
    "SELECT id, email, username, display_name, password_hash, mfa_enabled, mfa_secret, is_active FROM users "
    "WHERE LOWER(email) = LOWER($1)";
constexpr std::string_view kLoginAccountSql =
    "SELECT avatar_url, bio, subscription::text, is_platform_admin, onboarding_completed FROM users WHERE id = $1";
constexpr std::string_view kMfaSecretSql = "SELECT mfa_secret FROM users WHERE id = $1 AND mfa_enabled = true";
constexpr std::string_view kConsumeRefreshSql =
    "DELETE FROM refresh_tokens WHERE token_hash = $1 AND expires_at > NOW() RETURNING id, user_id";
constexpr std::string_view kRevokeRefreshSql = "DELETE FROM refresh_tokens WHERE token_hash = $1";
constexpr std::string_view kInsertExchangeCodeSql =
    "INSERT INTO auth_exchange_codes (user_id, code_hash, expires_at) VALUES ($1, $2, NOW() + INTERVAL '60 seconds')";
// One statement consumes the code, so of concurrent exchanges only one gets
// the row: the others wait on its row lock and then find `used` true.
constexpr std::string_view kConsumeExchangeCodeSql =
    "UPDATE auth_exchange_codes SET used = true WHERE code_hash = $1 AND used = false AND expires_at > NOW() "
    "RETURNING id, user_id";
// An account as the replies describe it, and whether it is active.
constexpr std::string_view kAccountSql =
    "SELECT email, username, display_name, avatar_url, bio, mfa_enabled, subscription::text, is_platform_admin, "
    "onboarding_completed, is_active FROM users WHERE id = $1";
constexpr std::string_view kStoreSecretSql = "UPDATE users SET mfa_secret = $1 WHERE id = $2";
constexpr std::string_view kReadSecretSql = "SELECT mfa_secret FROM users WHERE id = $1";
// Enables only the secret the code was checked against: a setup that
// replaced it in between leaves the second factor off.
constexpr std::string_view kEnableMfaSql = "UPDATE users SET mfa_enabled = true WHERE id = $1 AND mfa_secret = $2";

// One attempt at a pending second-factor login, atomically: -1 when the
// pending login is gone (or has used up its attempts, which ends it),
// otherwise the attempt's number.
// Starts a pending login. Two logins in the same second get the same token
// (its claims are the same), so the second starts the count afresh.
constexpr std::string_view kStartPendingScript =
    "redis.call('SET', KEYS[1], '1', 'EX', ARGV[1]) redis.call('DEL', KEYS[2]) return 1";
constexpr std::string_view kTakeAttemptScript =
    "if redis.call('EXISTS', KEYS[1]) == 0 then return -1 end "
    "local n = redis.call('INCR', KEYS[2]) "
    "if n == 1 then redis.call('EXPIRE', KEYS[2], ARGV[1]) end "
    "if n > tonumber(ARGV[2]) then redis.call('DEL', KEYS[1]) return -1 end "
    "return n";

constexpr std::string_view kInvalidMfaSession = "Invalid or expired MFA session";
constexpr std::string_view kTakenText = "Email or username already taken";
constexpr std::string_view kNameTakenText = "Name already taken";

std::string chat_domain() { return config::domains_from_env().chat; }

AppError db_error(pg::Error e) { return AppError(std::move(e)); }


// ---- sign-in completion ----

struct Account {
  UserResponse user;
  bool active = false;
};

// Reads an account by id. A missing row is the database's failure to answer
// (500): the callers hold a token or session naming the account.
awaitable<AppResult<Account>> read_account(const pg::Pool& db, const Uuid& id) {
  auto row = co_await db.query_one(kAccountSql, id);
  if (!row) co_return err(db_error(std::move(row).error()));
  auto cols = row->as<std::string, std::string, std::string, std::optional<std::string>, std::optional<std::string>,
                      bool, std::string, bool, bool, bool>();
  if (!cols) co_return err(db_error(std::move(cols).error()));
  auto& [email, username, display_name, avatar_url, bio, mfa_enabled, subscription, is_admin, onboarded, active] =
      *cols;
  co_return Account{UserResponse{id, std::move(email), std::move(username), std::move(display_name),
                                 std::move(avatar_url), std::move(bio), mfa_enabled, std::move(subscription), is_admin,
                                 onboarded},
                    active};
}

// The three sign-in routes share one tail; they differ in where the user
// record comes from and in the order of its read among the writes.
enum class SignInRoute { register_user, login, login_mfa };

struct Identity {
  Uuid id;
  std::string username;
  std::string email;
};

// `who` goes into the access token. `user` holds what the route already
// knows: everything for registration, the look-up row for login, nothing
// for the second-factor step (which reads the account here).
awaitable<AppResult<web::WithCookie<AuthResponse>>> complete_sign_in(const app::AppState& st, SignInRoute route, const Identity& who,
                                                      std::string_view secret, UserResponse user) {
  auto token = jwt::create_access_token(who.id, who.username, who.email, secret);
  if (!token) {
    auto text = route == SignInRoute::login_mfa ? "Token error: {}" : "Token creation error: {}";
    co_return err(AppError::internal(fmt::format(fmt::runtime(text), token.error().reason)));
  }
  std::string refresh_token = jwt::generate_refresh_token();
  if (auto r = co_await st.db.execute(kInsertRefreshSql, who.id, jwt::hash_token(refresh_token)); !r)
    co_return err(db_error(std::move(r).error()));

  Identity in_session = who;
  if (route == SignInRoute::login_mfa) {
    // The second factor completes even for an account disabled meanwhile.
    auto account = co_await read_account(st.db, who.id);
    if (!account) co_return err(std::move(account).error());
    user = std::move(account->user);
    in_session.username = user.username;
    in_session.email = user.email;
  }

  auto session_id = co_await session::create_session(st.valkey, in_session.id, in_session.username, in_session.email);
  if (!session_id) co_return err(std::move(session_id).error());

  if (route == SignInRoute::login) {
    auto row = co_await st.db.query_one(kLoginAccountSql, who.id);
    if (!row) co_return err(db_error(std::move(row).error()));
    auto cols = row->as<std::optional<std::string>, std::optional<std::string>, std::string, bool, bool>();
    if (!cols) co_return err(db_error(std::move(cols).error()));
    std::tie(user.avatar_url, user.bio, user.subscription, user.is_platform_admin, user.onboarding_completed) =
        std::move(*cols);
  }

  co_return web::WithCookie<AuthResponse>{AuthResponse{std::move(*token), std::move(refresh_token), std::move(user)},
                                          session::session_cookie(*session_id, chat_domain())};
}

// Registration's look-ups, in order: the first that finds a holder answers.
awaitable<AppResult<std::optional<std::string_view>>> taken(const pg::Pool& db, const RegisterRequest& req) {
  auto count = co_await db.query_one(kCountTakenSql, req.email, req.username);
  if (!count) co_return err(db_error(std::move(count).error()));
  auto n = count->get<long>(0);
  if (!n) co_return err(db_error(std::move(n).error()));
  if (*n > 0) co_return std::optional<std::string_view>(kTakenText);
  auto claimed = co_await names::is_claimed(db, req.username);
  if (!claimed) co_return err(db_error(std::move(claimed).error()));
  if (*claimed) co_return std::optional<std::string_view>(kNameTakenText);
  co_return std::optional<std::string_view>();
}

// The base32 secret of a stored `mfa_secret`; the key is read only for a
// sealed value.
Result<std::string, std::string> open_stored_secret(std::string_view stored) {
  std::optional<mfa::Key> key;
  if (stored.starts_with("v1:")) {
    auto k = mfa::storage_key();
    if (!k) return unexpected(std::move(k).error());
    key = *k;
  }
  return mfa::open_secret(stored, key);
}

}  // namespace

std::string pending_login_key(std::string_view mfa_session_token) {
  return fmt::format("mfa:{}", jwt::hash_token(mfa_session_token));
}
std::string pending_attempts_key(std::string_view mfa_session_token) {
  return fmt::format("mfa_attempts:{}", jwt::hash_token(mfa_session_token));
}

// ---- registration ----

awaitable<AppResult<web::Created<web::WithCookie<AuthResponse>>>> register_user(const app::AppState& state,
                                                                                web::Json<RegisterRequest> body) {
  const RegisterRequest& req = *body;
  if (req.email.size() > validate::kMaxEmailBytes || !validate::is_valid_email(req.email))
    co_return err(AppError::bad_request("Invalid email address"));
  if (req.password.size() < validate::kMinPasswordBytes)
    co_return err(AppError::bad_request("Password must be at least 8 characters"));
  if (req.username.size() < validate::kMinUsernameBytes || req.username.size() > validate::kMaxUsernameBytes)
    co_return err(AppError::bad_request("Username must be 3-30 characters"));
  if (!validate::has_only_username_chars(req.username))
    co_return err(AppError::bad_request("Username can only contain letters, numbers, and underscores"));
  // The column holds 50; refused here rather than by a failing insert.
  if (req.display_name.size() > validate::kMaxDisplayNameBytes)
    co_return err(AppError::bad_request("Display name must be 1-50 characters"));

  auto holder = co_await taken(state.db, req);
  if (!holder) co_return err(std::move(holder).error());
  if (*holder) co_return err(AppError::conflict(std::string(**holder)));

  auto hash = co_await password::hash_password(req.password);
  if (!hash) co_return err(AppError::internal(fmt::format("Password hash error: {}", hash.error().message)));

  // The account and its name are written together or not at all.
  auto created = co_await state.db.transaction([&](pg::Connection& c) -> awaitable<AppResult<Uuid>> {
    // Registrations of one address in any letter case run one at a time, so
    // case variants racing each other cannot both pass the look-up above.
    if (auto r = co_await c.execute(kLockEmailSql, req.email); !r) co_return err(db_error(std::move(r).error()));
    auto held = co_await c.query_one(kEmailHeldSql, req.email);
    if (!held) co_return err(db_error(std::move(held).error()));
    auto yes = held->get<bool>(0);
    if (!yes) co_return err(db_error(std::move(yes).error()));
    if (*yes) co_return err(AppError::conflict(std::string(kTakenText)));
    auto row = co_await c.query_one(kInsertUserSql, req.email, *hash, req.display_name, req.username);
    if (!row) co_return err(db_error(std::move(row).error()));
    auto id = row->get<Uuid>(0);
    if (!id) co_return err(db_error(std::move(id).error()));
    if (auto r = co_await names::claim(c, req.username, names::Holder::user, *id); !r)
      co_return err(db_error(std::move(r).error()));
    co_return *id;
  });
  if (!created) {
    const pg::Error* e = created.error().db_error();
    if (!e || !e->is_unique_violation()) co_return err(std::move(created).error());
    // A concurrent registration won the race; answer as the look-ups would
    // now that its rows are committed.
    auto again = co_await taken(state.db, req);
    if (!again) co_return err(std::move(again).error());
    co_return err(AppError::conflict(std::string(again->value_or(kTakenText))));
  }

  auto secret = jwt::resolve_secret();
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
  auto rows = co_await state.db.query(kLoginLookupSql, req.email);
  if (!rows) co_return err(db_error(std::move(rows).error()));
  if (rows->empty()) {
    // Costs what a wrong password costs, so the answer's timing does not
    // tell which addresses have accounts.
    (void)co_await password::verify_password(req.password, std::string(password::dummy_hash()));
    co_return err(AppError::unauthorized("Invalid credentials"));
  }
  auto cols = (*rows)[0].as<Uuid, std::string, std::string, std::string, std::string, bool,
                            std::optional<std::string>, bool>();
  if (!cols) co_return err(db_error(std::move(cols).error()));
  auto& [id, email, username, display_name, password_hash, mfa_enabled, mfa_secret, is_active] = *cols;

  if (!is_active) co_return err(AppError::unauthorized("Account is disabled"));
  auto ok = co_await password::verify_password(req.password, password_hash);
  if (!ok) co_return err(AppError::internal(fmt::format("Password verification error: {}", ok.error().message)));
  if (!*ok) co_return err(AppError::unauthorized("Invalid credentials"));

  auto secret = jwt::resolve_secret();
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
  if (auto r = co_await state.valkey.command({"EVAL", kStartPendingScript, "2", pending_login_key(*pending),
                                               pending_attempts_key(*pending), std::to_string(kPendingLoginSeconds)});
      !r)
    co_return err(AppError::internal(fmt::format("Valkey SET error: {}", r.error().message)));
  co_return SignInReply{MfaRequiredResponse{true, std::move(*pending)}};
}

awaitable<AppResult<web::WithCookie<AuthResponse>>> login_mfa(const app::AppState& state,
                                                               web::Json<MfaVerifyRequest> body) {
  const MfaVerifyRequest& req = *body;
  auto secret = jwt::resolve_secret();
  if (!secret) co_return err(AppError::unauthorized(std::string(kInvalidMfaSession)));
  auto claims = jwt::verify_access_token(req.mfa_session, *secret, jwt::Kind::mfa_pending);
  if (!claims) co_return err(AppError::unauthorized(std::string(kInvalidMfaSession)));

  // Each attempt is counted before its code is looked at, so concurrent
  // guesses cannot outrun the bound, and a pending login that has ended
  // says nothing about whether a code was right.
  std::string pending_key = pending_login_key(req.mfa_session);
  auto attempt = co_await state.valkey.command(
      {"EVAL", kTakeAttemptScript, "2", pending_key, pending_attempts_key(req.mfa_session),
       std::to_string(kPendingLoginSeconds), std::to_string(kMaxMfaFailures)});
  if (!attempt) co_return err(AppError::internal(fmt::format("Valkey EVAL error: {}", attempt.error().message)));
  if (!attempt->is_integer())
    co_return err(AppError::internal(
        fmt::format("Valkey EVAL error: unexpected {} reply", valkey::type_name(attempt->type))));
  if (attempt->integer < 0) co_return err(AppError::unauthorized(std::string(kInvalidMfaSession)));

  auto row = co_await state.db.query_opt(kMfaSecretSql, claims->sub);
  if (!row) co_return err(db_error(std::move(row).error()));
  std::optional<std::string> stored;
  if (*row) {
    auto v = (*row)->get<std::optional<std::string>>(0);
    if (!v) co_return err(db_error(std::move(v).error()));
    stored = std::move(*v);
  }
  if (!stored) co_return err(AppError::unauthorized("MFA not enabled"));

  auto totp_secret = open_stored_secret(*stored);
  if (!totp_secret) co_return err(AppError::internal(fmt::format("TOTP error: {}", totp_secret.error())));
  auto good = mfa::verify_totp(*totp_secret, req.code);
  if (!good) co_return err(AppError::internal(fmt::format("TOTP error: {}", good.error())));
  if (!*good) {
    // The last allowed wrong code ends the pending login. Should this delete
    // fail, the counter still refuses every later attempt.
    if (attempt->integer >= kMaxMfaFailures) (void)co_await state.valkey.del(pending_key);
    co_return err(AppError::unauthorized("Invalid MFA code"));
  }

  // Single use: of concurrent right answers only the one whose delete
  // removes the key goes on.
  auto deleted = co_await state.valkey.del(pending_key);
  if (!deleted) co_return err(AppError::internal(fmt::format("Valkey DEL error: {}", deleted.error().message)));
  if (*deleted == 0) co_return err(AppError::unauthorized(std::string(kInvalidMfaSession)));

  co_return co_await complete_sign_in(state, SignInRoute::login_mfa,
                                      Identity{claims->sub, claims->username, claims->email}, *secret, UserResponse{});
}

// ---- refresh and logout ----

namespace {

// The account behind a consumed refresh token or exchange code, as the
// reply describes it; a disabled account gets no new tokens.
awaitable<AppResult<UserResponse>> active_account(const pg::Pool& db, const Uuid& user_id) {
  auto account = co_await read_account(db, user_id);
  if (!account) co_return err(std::move(account).error());
  if (!account->active) co_return err(AppError::unauthorized("Account is disabled"));
  co_return std::move(account->user);
}

// A new access token and a stored refresh token for `user`; `error_phrase`
// leads the log line of a signing failure.
awaitable<AppResult<AuthResponse>> issue_token_pair(const pg::Pool& db, UserResponse user, std::string_view secret,
                                                    std::string_view error_phrase) {
  auto access = jwt::create_access_token(user.id, user.username, user.email, secret);
  if (!access) co_return err(AppError::internal(fmt::format("{}: {}", error_phrase, access.error().reason)));
  std::string refresh_token = jwt::generate_refresh_token();
  if (auto r = co_await db.execute(kInsertRefreshSql, user.id, jwt::hash_token(refresh_token)); !r)
    co_return err(db_error(std::move(r).error()));
  co_return AuthResponse{std::move(*access), std::move(refresh_token), std::move(user)};
}

}  // namespace

awaitable<AppResult<AuthResponse>> refresh(pg::Pool db, web::Json<RefreshRequest> body) {
  std::string digest = jwt::hash_token(body->refresh_token);
  auto secret = jwt::resolve_secret();
  // Checked before the token is consumed: without a secret no new pair can
  // be issued, and the client keeps its token.
  if (!secret) co_return err(AppError::internal("Token error: no signing secret is configured"));

  auto consumed = co_await db.query(kConsumeRefreshSql, digest);
  if (!consumed) co_return err(db_error(std::move(consumed).error()));
  if (consumed->empty()) co_return err(AppError::unauthorized("Invalid or expired refresh token"));
  auto user_id = (*consumed)[0].get<Uuid>(1);
  if (!user_id) co_return err(db_error(std::move(user_id).error()));

  auto user = co_await active_account(db, *user_id);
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
    if (origin && !web::is_allowed_origin(*origin, config::domains_from_env()))
      co_return err(AppError::forbidden("Origin not allowed"));
  }
  if (const RefreshRequest* req = body.get()) {
    if (auto r = co_await state.db.execute(kRevokeRefreshSql, jwt::hash_token(req->refresh_token)); !r)
      co_return err(db_error(std::move(r).error()));
  }
  if (sid) {
    // A failing session store does not keep anyone signed in on this
    // browser: the cookie is cleared below all the same.
    (void)co_await session::delete_session(state.valkey, *sid);
  }
  co_return web::WithCookie<MessageResponse>{MessageResponse{"Logged out"}, session::clear_session_cookie(chat_domain())};
}

// ---- second-factor enrolment ----

awaitable<AppResult<MfaSetupResponse>> mfa_setup(davrel::auth::AuthUser caller, pg::Pool db) {
  auto key = mfa::storage_key();
  if (!key) co_return err(AppError::internal(fmt::format("TOTP error: {}", key.error())));
  auto created = mfa::generate_totp_secret(caller.email);
  if (!created) co_return err(AppError::internal(fmt::format("TOTP error: {}", created.error())));
  auto sealed = mfa::seal_secret(created->secret, *key);
  if (!sealed) co_return err(AppError::internal(fmt::format("TOTP error: {}", sealed.error())));
  if (auto r = co_await db.execute(kStoreSecretSql, *sealed, caller.user_id); !r)
    co_return err(db_error(std::move(r).error()));
  co_return MfaSetupResponse{std::move(created->secret), std::move(created->uri)};
}

awaitable<AppResult<MessageResponse>> mfa_confirm(davrel::auth::AuthUser caller, pg::Pool db,
                                                  web::Json<MfaConfirmRequest> body) {
  auto row = co_await db.query_one(kReadSecretSql, caller.user_id);
  if (!row) co_return err(db_error(std::move(row).error()));
  auto stored = row->get<std::optional<std::string>>(0);
  if (!stored) co_return err(db_error(std::move(stored).error()));
  if (!*stored) co_return err(AppError::bad_request("MFA not set up — call /mfa/setup first"));

  auto totp_secret = open_stored_secret(**stored);
  if (!totp_secret) co_return err(AppError::internal(fmt::format("TOTP error: {}", totp_secret.error())));
  auto good = mfa::verify_totp(*totp_secret, body->code);
  if (!good) co_return err(AppError::internal(fmt::format("TOTP error: {}", good.error())));
  if (!*good) co_return err(AppError::bad_request("Invalid MFA code"));

  auto enabled = co_await db.execute(kEnableMfaSql, caller.user_id, **stored);
  if (!enabled) co_return err(db_error(std::move(enabled).error()));
  if (*enabled == 0) co_return err(AppError::bad_request("Invalid MFA code"));
  co_return MessageResponse{"MFA enabled"};
}

// ---- cross-domain exchange codes ----

std::string generate_exchange_code() {
  return std::string(kExchangeCodePrefix) + jwt::generate_refresh_token();
}

namespace {

bool is_host_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A bare host, so that the suffix rules below cannot be met by a path,
// query or user part ("evil.example/x.davrel.chat").
bool is_plain_host(std::string_view value) {
  for (std::string_view scheme : {"https://", "http://"}) {
    if (value.starts_with(scheme)) {
      value.remove_prefix(scheme.size());
      break;
    }
  }
  constexpr std::string_view kLocalhost = "localhost:";
  if (value.starts_with(kLocalhost)) {
    std::string_view port = value.substr(kLocalhost.size());
    return !port.empty() && std::all_of(port.begin(), port.end(), is_digit);
  }
  return !value.empty() && std::all_of(value.begin(), value.end(), is_host_char);
}

bool is_subdomain_of(std::string_view value, std::string_view domain) {
  return !domain.empty() && value.size() > domain.size() && value.ends_with(domain) &&
         value[value.size() - domain.size() - 1] == '.';
}

}  // namespace

bool is_allowed_crossdomain_target(std::string_view target, const web::Domains& domains) {
  if (!is_plain_host(target)) return false;
  // The value as sent, byte for byte.
  if (target == "localhost" || target.starts_with("localhost:")) return true;
  if (!domains.site.empty() && target == domains.site) return true;
  return is_subdomain_of(target, domains.site) || is_subdomain_of(target, domains.chat) ||
         is_subdomain_of(target, domains.app);
}

bool is_allowed_crossdomain_target(std::string_view target) {
  return is_allowed_crossdomain_target(target, config::domains_from_env());
}

awaitable<AppResult<ExchangeCodeResponse>> create_exchange_code(davrel::auth::AuthUser caller, pg::Pool db,
                                                                web::Json<ExchangeCodeRequest> body) {
  if (!is_allowed_crossdomain_target(body->target_origin))
    co_return err(AppError::bad_request("Invalid target origin for cross-domain auth"));
  std::string code = generate_exchange_code();
  if (auto r = co_await db.execute(kInsertExchangeCodeSql, caller.user_id, jwt::hash_token(code)); !r)
    co_return err(db_error(std::move(r).error()));
  co_return ExchangeCodeResponse{std::move(code)};
}

awaitable<AppResult<AuthResponse>> exchange_code(pg::Pool db, web::Json<ExchangeRequest> body) {
  if (!body->code.starts_with(kExchangeCodePrefix)) co_return err(AppError::unauthorized("Invalid exchange code"));

  // Used up here, before anything else can fail.
  auto consumed = co_await db.query(kConsumeExchangeCodeSql, jwt::hash_token(body->code));
  if (!consumed) co_return err(db_error(std::move(consumed).error()));
  if (consumed->empty()) co_return err(AppError::unauthorized("Invalid or expired exchange code"));
  auto user_id = (*consumed)[0].get<Uuid>(1);
  if (!user_id) co_return err(db_error(std::move(user_id).error()));

  auto user = co_await active_account(db, *user_id);
  if (!user) co_return err(std::move(user).error());

  auto secret = jwt::resolve_secret();
  if (!secret) co_return err(AppError::internal("Token creation error: no signing secret is configured"));
  co_return co_await issue_token_pair(db, std::move(*user), *secret, "Token creation error");
}

// ---- relay token and the caller's account ----

awaitable<AppResult<RelayTokenResponse>> relay_token(davrel::auth::AuthUser caller) {
  auto secret = jwt::resolve_secret();
  if (!secret) co_return err(AppError::internal("relay token sign: no signing secret is configured"));
  auto token = jwt::create_access_token(caller.user_id.uuid(), caller.username, caller.email, *secret);
  if (!token) co_return err(AppError::internal(fmt::format("relay token sign: {}", token.error().reason)));
  co_return RelayTokenResponse{std::move(*token)};
}

awaitable<AppResult<UserResponse>> get_me(davrel::auth::AuthUser caller, pg::Pool db) {
  // The account can be gone while its session or token lives on: that is
  // the database's failure to answer, not a missing resource.
  auto account = co_await read_account(db, caller.user_id.uuid());
  if (!account) co_return err(std::move(account).error());
  co_return std::move(account->user);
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
