#include "support/app/harness.hpp"

#include <cstdlib>
#include <stdexcept>

#include "auth/jwt.hpp"
#include "auth/middleware.hpp"
#include "auth/platform_admin.hpp"
#include "db/migrate.hpp"
#include "valkey/url.hpp"

namespace davrel::test {

std::string required_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) throw std::runtime_error(std::string(name) + " must be set (scripts/test.sh sets it)");
  return v;
}

AppHarness::AppHarness(std::function<void(const api::Groups&)> register_routes) {
  ::setenv("JWT_SECRET", kJwtSecret, 1);
  ::setenv("SITE_DOMAIN", kSiteDomain, 1);
  ::setenv("CHAT_DOMAIN", kChatDomain, 1);
  ::setenv("APP_DOMAIN", kAppDomain, 1);
  work_.emplace(io_.get_executor());
  thread_ = std::thread([this] { io_.run(); });

  auto pool = pg::Pool::create(io_.get_executor(), db_.url());
  if (!pool) throw std::runtime_error("pool: " + pool.error().message);
  auto migrated = run(db::run_migrations(*pool));
  if (!migrated) throw std::runtime_error("migrations: " + migrated.error().display());
  auto url = valkey::parse_url(required_env("DAVREL_TEST_VALKEY_URL"));
  if (!url) throw std::runtime_error("valkey url: " + url.error().message);
  auto valkey = run(valkey::Connection::connect(io_.get_executor(), *url));
  if (!valkey) throw std::runtime_error("valkey: " + valkey.error().message);
  auto nats = nats::Client::connect(required_env("DAVREL_TEST_NATS_URL"));
  if (!nats) throw std::runtime_error("nats: " + nats.error().message);
  std::string seaweed = std::getenv("DAVREL_TEST_SEAWEEDFS_URL") ? std::getenv("DAVREL_TEST_SEAWEEDFS_URL") : "";
  state_.emplace(api::AppState{*pool, std::move(*nats), storage::SeaweedClient::create(seaweed),
                               realtime::VoiceState::create(), std::move(*valkey)});

  web::Domains domains{kSiteDomain, kChatDomain, kAppDomain};
  web::Router<api::AppState> router(*state_);
  auto& admin = router.group("administrator");
  admin.guard(auth::middleware::require_auth(state_->valkey, domains))
      .guard(auth::platform_admin::require_platform_admin(state_->db));
  auto& signed_in = router.group("signed-in");
  signed_in.guard(auth::middleware::require_auth(state_->valkey, domains));
  auto& pub = router.group("public");
  register_routes(api::Groups{admin, signed_in, pub});
  service_ = std::move(router).build(domains);
}

AppHarness::~AppHarness() {
  service_ = {};
  state_.reset();
  work_.reset();
  io_.stop();
  if (thread_.joinable()) thread_.join();
}

http::Response AppHarness::call(std::string method, std::string target, HeaderList headers, std::string body) {
  http::Request req;
  req.method = std::move(method);
  req.target = std::move(target);
  for (auto& [k, v] : headers) req.headers.add(k, v);
  req.body = std::move(body);
  return run(service_(std::move(req)));
}

http::Response AppHarness::call_json(std::string method, std::string target, std::string body, HeaderList headers) {
  headers.emplace_back("content-type", "application/json");
  return call(std::move(method), std::move(target), std::move(headers), std::move(body));
}

TestUser AppHarness::create_user(const std::string& username, bool platform_admin) {
  std::string email = username + "@example.com";
  auto id = db_.scalar(
      "INSERT INTO users (email, password_hash, display_name, username, is_platform_admin) VALUES ('" + email +
      "', 'x', '" + username + "', '" + username + "', " + (platform_admin ? "true" : "false") + ") RETURNING id");
  db_.exec("INSERT INTO namespace (name, entity_type, entity_id) VALUES (lower('" + username + "'), 'user', '" + id +
           "') ON CONFLICT DO NOTHING");
  return TestUser{*Uuid::parse(id), username, email};
}

HeaderList AppHarness::bearer(const TestUser& user) const {
  auto token = auth::jwt::create_access_token(user.id, user.username, user.email, kJwtSecret);
  return {{"authorization", "Bearer " + *token}};
}

}  // namespace davrel::test
