/*
 * Runs the application's routes inside the test process against real PostgreSQL, Valkey and NATS
 * servers. The constructor connects, fills the state, lets the test adjust it and only then
 * registers routes and builds the service; requests are then handed to that service as objects
 * while a separate thread runs the I/O context. It also prepares a migrated template database,
 * named after the schema files so that processes with the same schema share it.
 */
#include "support/app/harness.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

#include "domains/accounts/jwt.hpp"
#include "domains/accounts/route_groups.hpp"
#include "db/migrate.hpp"
#include "valkey/url.hpp"

namespace davrel::test {

// A variable set to nothing counts as missing, so a test stops here with its name and not later
// with an obscure connection error.
std::string required_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) throw std::runtime_error(std::string(name) + " must be set (scripts/test.sh sets it)");
  return v;
}

namespace {

// FNV-1a over the files a migrated database is made from, in name order.
std::string schema_fingerprint() {
  namespace fs = std::filesystem;
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(DAVREL_SOURCE_DIR "/migrations"))
    if (e.path().extension() == ".sql") files.push_back(e.path());
  // Directory iteration has no fixed order; without the sort, the same files could give different
  // fingerprints and so different templates.
  std::sort(files.begin(), files.end());
  files.emplace_back(DAVREL_SOURCE_DIR "/scripts/sql/timescale_standin.sql");
  std::uint64_t h = 1469598103934665603ULL;
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + f.string());
    std::stringstream bytes;
    // The name is hashed too, so renaming a migration changes the result. The zero byte after it
    // keeps name and content apart: "a" with "bc" differs from "ab" with "c".
    bytes << f.filename().string() << '\0' << in.rdbuf() << '\0';
    // The bytes are taken as unsigned because a negative char would be sign-extended and flip the
    // upper bits of the hash.
    for (unsigned char c : bytes.str()) h = (h ^ c) * 1099511628211ULL;
  }
  // Sixteen hex digits and the terminator. The zero padding keeps the length fixed, so the
  // template's name is 16 + 16 = 32 characters, within PostgreSQL's limit of 63 bytes.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
  return hex;
}

}  // namespace

std::string migrated_template() {
  // Initialised once per process, with other threads waiting for it; if it throws, the next call
  // tries again.
  static const std::string name = [] {
    const std::string tmpl = "davrel_template_" + schema_fingerprint();
    // Usually an earlier process (or run) made it: no need to queue for the lock.
    if (database_exists(tmpl)) return tmpl;
    // One process builds it; the others wait here and then find it.
    ServerLock lock(0x6461767274706c);
    if (database_exists(tmpl)) return tmpl;
    {
      TestDatabase fresh;  // stand-in installed
      {
        // This inner scope ends the pool and its context before the rename below, which PostgreSQL
        // refuses while a session is open on the database.
        boost::asio::io_context io;
        auto pool = pg::Pool::create(io.get_executor(), fresh.url());
        if (!pool) throw std::runtime_error("pool: " + pool.error().message);
        auto migrated = block_on(io, db::run_migrations(*pool));
        if (!migrated) throw std::runtime_error("migrations: " + migrated.error().display());
      }
      // A template must have no sessions; the rename publishes it whole.
      fresh.disconnect();
      // Ends sessions that may linger on the server after the disconnect. It leaves out the
      // session running this statement and those of other users.
      exec_on_server("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" + fresh.name() +
                     "' AND pid <> pg_backend_pid() AND usename = current_user");
      // The rename comes last: a failed migration throws before it, so a half-migrated database
      // never gets the name that `database_exists` looks for.
      exec_on_server("ALTER DATABASE " + quote_ident(fresh.name()) + " RENAME TO " + quote_ident(tmpl));
    }  // dropping the old name finds nothing: it has been renamed
    return tmpl;
  }();
  return name;
}

std::vector<web::RouteInfo> module_routes(const app::AppState& state, const std::string& module,
                                          void (*register_routes)(const app::Groups&)) {
  // The router serves only to collect the registered routes; no service is built from it, so no
  // request can run.
  web::Router<app::AppState> router(state);
  auto guarded = auth::make_guard_groups(router, state.settings->domains);
  router.module(module);
  register_routes(guarded.groups);
  return router.routes();
}

config::Config test_settings() {
  config::Config c;
  // The same secret signs the tokens in `bearer`, which is why the two must stay equal.
  c.jwt_secret = config::SecretSource::fixed(AppHarness::kJwtSecret);
  c.domains = config::Domains{AppHarness::kSiteDomain, AppHarness::kChatDomain, AppHarness::kAppDomain};
  return c;
}

void adjust_settings(app::AppState& state, const std::function<void(config::Config&)>& change) {
  // The settings are shared and const, so a changed copy replaces them; a holder of the old
  // pointer keeps the old values. The constructor reads the domains while building the router, so
  // a change to those belongs in `prepare`.
  auto c = *state.settings;
  change(c);
  state.settings = std::make_shared<const config::Config>(std::move(c));
}

AppHarness::AppHarness(std::function<void(const app::Groups&)> register_routes, access::StorageCheck check_storage)
    : AppHarness(std::move(register_routes),
                 [check = std::move(check_storage)](app::AppState& state) { state.check_storage = check; }) {}

AppHarness::AppHarness(std::function<void(const app::Groups&)> register_routes,
                       std::function<void(app::AppState&)> prepare) {
  // The work guard must exist before the thread starts; otherwise `io_.run()` could find nothing
  // to do and return, and later coroutines would never run.
  work_.emplace(io_.get_executor());
  thread_ = std::thread([this] { io_.run(); });

  auto pool = pg::Pool::create(io_.get_executor(), db_.url());
  if (!pool) throw std::runtime_error("pool: " + pool.error().message);
  auto url = valkey::parse_url(required_env("DAVREL_TEST_VALKEY_URL"));
  if (!url) throw std::runtime_error("valkey url: " + url.error().message);
  auto valkey = run(valkey::Connection::connect(io_.get_executor(), *url));
  if (!valkey) throw std::runtime_error("valkey: " + valkey.error().message);
  auto nats = nats::Client::connect(required_env("DAVREL_TEST_NATS_URL"));
  if (!nats) throw std::runtime_error("nats: " + nats.error().message);
  // Unlike the other services' addresses, this one may be unset without an exception.
  std::string seaweed = std::getenv("DAVREL_TEST_SEAWEEDFS_URL") ? std::getenv("DAVREL_TEST_SEAWEEDFS_URL") : "";
  state_.emplace(app::AppState{*pool, std::move(*nats), objectstore::SeaweedClient::create(seaweed),
                               realtime::VoiceState::create(), std::move(*valkey)});
  state_->settings = std::make_shared<const config::Config>(test_settings());
  // Runs after the default settings are in place, so it can change them, and before the guards and
  // routes are made from them.
  if (prepare) prepare(*state_);

  const web::Domains& domains = state_->settings->domains;
  web::Router<app::AppState> router(*state_);
  auto guarded = auth::make_guard_groups(router, domains);
  register_routes(guarded.groups);
  service_ = std::move(router).build(domains);
}

AppHarness::~AppHarness() {
  // The service goes before the state it was built on, while the I/O thread still runs. Stopping
  // the context then makes `run()` return even with operations pending, and the join keeps the
  // thread from outliving the context.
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
  return send(std::move(req));
}

http::Response AppHarness::send(http::Request req) {
  auto res = run(service_(std::move(req)));
  // A long list is streamed; the tests read it whole. One that broke on
  // the way throws: a test never takes it for a whole answer.
  if (res.stream) {
    // Appends each chunk to the response's own body and answers true, so the stream continues to
    // its end.
    struct Collect final : http::BodySink {
      std::string& out;
      explicit Collect(std::string& o) : out(o) {}
      boost::asio::awaitable<bool> put(std::string_view bytes) override {
        out.append(bytes);
        co_return true;
      }
    } sink(res.body);
    // Moving need not leave the source empty, so it is cleared explicitly; the caller then gets a
    // response with a plain body only.
    auto stream = std::move(res.stream);
    res.stream = nullptr;
    if (!run(stream(sink))) throw std::runtime_error("the answer's stream broke");
  }
  return res;
}

http::Response AppHarness::call_json(std::string method, std::string target, std::string body, HeaderList headers) {
  // Added after the caller's headers and not in place of them, so a content type passed in as well
  // makes two entries.
  headers.emplace_back("content-type", "application/json");
  return call(std::move(method), std::move(target), std::move(headers), std::move(body));
}

TestUser AppHarness::create_user(const std::string& username, bool platform_admin) {
  std::string email = username + "@example.com";
  auto id = db_.scalar(
      "INSERT INTO users (email, password_hash, display_name, username, is_platform_admin) "
      "VALUES ($1, 'x', $2, $3, $4) RETURNING id",
      {email, username, username, platform_admin});
  // A name already in the namespace keeps its first entry, and the user row stays. "Ann" is
  // entered as "ann".
  db_.exec("INSERT INTO namespace (name, entity_type, entity_id) VALUES (lower($1), 'user', $2) ON CONFLICT DO NOTHING",
           {username, id});
  return TestUser{UserId(*Uuid::parse(id)), username, email};
}

HeaderList AppHarness::bearer(const TestUser& user) const {
  // Signed here without a login, since the row's password hash is only the text x. A `prepare`
  // that changes the secret does not change the one used here.
  auto token = auth::jwt::create_access_token(user.id, user.username, user.email, kJwtSecret);
  return {{"authorization", "Bearer " + *token}};
}

}  // namespace davrel::test
