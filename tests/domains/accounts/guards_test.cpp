// The authentication and platform-administrator guards against real Valkey
// and PostgreSQL.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <thread>

#include "app/state.hpp"
#include "domains/accounts/caller.hpp"
#include "domains/accounts/jwt.hpp"

#include "domains/accounts/route_groups.hpp"
#include "domains/accounts/platform_admin.hpp"
#include "db/migrate.hpp"
#include "domains/accounts/session.hpp"
#include "support/test_db.hpp"
#include "valkey/url.hpp"
#include "web/router.hpp"

using namespace davrel;
using boost::asio::awaitable;
using namespace std::chrono_literals;

namespace guardtest {

// Carries back what the guard handed to the handler, so a test can read from the reply which
// credential was accepted.
struct Me {
  std::string user_id;
  std::string username;
  std::string email;
};
// The members are listed in the order in which the tests expect them in the JSON reply.
BOOST_DESCRIBE_STRUCT(Me, (), (user_id, username, email))

awaitable<Me> whoami(auth::AuthUser caller) {
  co_return Me{caller.user_id.to_string(), caller.username, caller.email};
}
awaitable<web::MessageResponse> admin_only(auth::AuthUser) { co_return web::MessageResponse{"admin"}; }

}  // namespace guardtest

namespace {

// An empty variable counts as unset. Throwing here means that callers can use the result without a
// null check.
const char* need(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) throw std::runtime_error(std::string(name) + " must be set (scripts/test.sh sets it)");
  return v;
}

constexpr const char* kSecret = "guard-test-secret";

// Each test gets its own fixture, with a new database, I/O thread and service. The test body runs
// on the main thread and blocks in run() while the I/O thread drives the coroutines, so run() must
// not be called from a coroutine on io_.
class Guards : public ::testing::Test {
 protected:
  void SetUp() override {
    // The work guard comes before the thread, since io_.run() would return at once with nothing to
    // do. The thread in turn must be running before the first run() call below, which waits for
    // it.
    work_.emplace(io_.get_executor());
    thread_ = std::thread([this] { io_.run(); });
    pool_.emplace(*pg::Pool::create(io_.get_executor(), db_.url()));
    auto migrated = run(db::run_migrations(*pool_));
    ASSERT_TRUE(migrated) << migrated.error().display();
    auto url = valkey::parse_url(need("DAVREL_TEST_VALKEY_URL"));
    auto conn = run(valkey::Connection::connect(io_.get_executor(), *url));
    ASSERT_TRUE(conn) << conn.error().message;
    valkey_ = *conn;
    auto nats = nats::Client::connect(need("DAVREL_TEST_NATS_URL"));
    ASSERT_TRUE(nats) << nats.error().message;
    nats_.emplace(std::move(*nats));
    service_ = build(valkey_);
    user_ = make_user("ann", false);
  }
  // The service goes first because its state was built from the pool, the NATS client and the
  // Valkey connection. The thread is joined last, after stop() has made io_.run() return;
  // destroying a joinable std::thread would terminate the process. GoogleTest calls this even when
  // an ASSERT in SetUp failed.
  void TearDown() override {
    service_ = {};
    pool_.reset();
    nats_.reset();
    valkey_ = {};
    work_.reset();
    io_.stop();
    thread_.join();
  }

  // Runs a coroutine on the test's I/O thread and waits for its value.
  template <class T>
  T run(awaitable<T> aw) {
    return test::run(io_, std::move(aw));
  }

  // Assembles a service with just the guarded test routes. The connection and domains are
  // parameters so that a test can build a second service with a dead store or without domains
  // beside the normal one.
  http::Service build(valkey::Connection valkey,
                      web::Domains domains = web::Domains{"davrel.com", "davrel.chat", "davrel.app"}) {
    app::AppState state{*pool_, *nats_, objectstore::SeaweedClient::create(""), realtime::VoiceState::create(), valkey};
    config::Config settings;
    // The source holds a shared pointer to the secret and reads through it on each call, so a test
    // that changes *secret_ affects a service already built.
    settings.jwt_secret = config::SecretSource::from([secret = secret_] { return *secret; });
    state.settings = std::make_shared<const config::Config>(std::move(settings));
    web::Router<app::AppState> router(state);
    auto [docs, groups] = auth::make_guard_groups(router, domains);
    auto& admin = groups.admin;
    auto& signed_in = groups.signed_in;
    admin.get("/api/v1/admin/test", web::named(&guardtest::admin_only, "test", "admin_only"));
    signed_in.get("/api/v1/me", web::named(&guardtest::whoami, "test", "whoami"));
    // The same handler is also registered for POST, because the origin check applies to requests
    // that may change state and GET alone could not show it.
    signed_in.post("/api/v1/me", web::named(&guardtest::whoami, "test", "whoami"));
    return std::move(router).build(domains);
  }

  Uuid make_user(const std::string& name, bool admin) {
    return *Uuid::parse(db_.scalar("INSERT INTO users (email, password_hash, display_name, username, is_platform_admin) "
                                   "VALUES ($1, 'x', $2, $3, $4) RETURNING id",
                                   {name + "@x.io", name, name, admin}));
  }

  http::Response call(std::string method, std::string target, std::vector<std::pair<std::string, std::string>> headers,
                      const http::Service* svc = nullptr) {
    http::Request req;
    req.method = std::move(method);
    req.target = std::move(target);
    // Headers are added one by one, so a name given twice stays two headers; the case with two
    // cookie headers depends on it.
    for (auto& [k, v] : headers) req.headers.add(k, v);
    return run((svc ? *svc : service_)(std::move(req)));
  }

  // Signs with kSecret whatever *secret_ holds at the moment, so changing the secret makes these
  // tokens fail. Neither the id nor the name is looked up, so a token can name a user that does
  // not exist.
  std::string token_for(const Uuid& id, const std::string& name, auth::jwt::Kind kind = auth::jwt::Kind::access) {
    return *auth::jwt::create_access_token(UserId(id), name, name + "@x.io", kSecret, kind);
  }
  std::string session_for(const Uuid& id, const std::string& name) {
    return *run(session::create_session(valkey_, UserId(id), name, name + "@x.io"));
  }

  // What the settings' signing-secret source answers; tests change it.
  std::shared_ptr<std::optional<std::string>> secret_ = std::make_shared<std::optional<std::string>>(kSecret);
  // Members are destroyed in reverse order, so io_ and db_, declared ahead of the pool and the
  // connections, outlive them.
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::thread thread_;
  test::TestDatabase db_;
  std::optional<pg::Pool> pool_;
  std::optional<nats::Client> nats_;
  valkey::Connection valkey_;
  http::Service service_;
  Uuid user_;
};

}  // namespace

TEST_F(Guards, SessionCookieAdmitsAndRenews) {
  auto sid = session_for(user_, "ann");
  // Also with the server's script cache emptied (a restarted server): the
  // read sends its script again.
  for (bool flushed : {false, true}) {
    if (flushed) ASSERT_TRUE(run(valkey_.command({"SCRIPT", "FLUSH"})));
    // Cuts the lifetime to 100 seconds first; otherwise the full 30 days seen afterwards could be
    // left over from creation and would not prove a renewal.
    ASSERT_TRUE(run(valkey_.expire("session:" + sid, 100)));
    // The unusable bearer token shows that a valid session cookie is enough and that the token
    // beside it is not examined.
    auto r = call("GET", "/api/v1/me", {{"cookie", "a=b; dvl_session=" + sid}, {"authorization", "Bearer garbage"}});
    EXPECT_EQ(r.status, 200) << flushed;
    EXPECT_EQ(r.body, R"({"user_id":")" + user_.to_string() + R"(","username":"ann","email":"ann@x.io"})");
    auto ttl = run(valkey_.command({"TTL", "session:" + sid}));
    ASSERT_TRUE(ttl);
    EXPECT_GT(ttl->integer, 2592000 - 5) << flushed;
  }
}

TEST_F(Guards, CookieRulesAndTokenFallback) {
  auto sid = session_for(user_, "ann");
  // Same user but another name: "tok" in the reply means that the token was accepted, "ann" that
  // the session was.
  auto token = token_for(user_, "tok");
  // The two refusals differ by how far the header got. Without a readable "Bearer " prefix the
  // answer is "Missing authorization"; once the prefix is there, whatever follows is treated as a
  // token, even nothing, and the answer is "Invalid or expired token".
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string who;  // username answered, or the error text
  } cases[] = {
      {"unknown session falls to token", {{"cookie", "dvl_session=nope"}, {"authorization", "Bearer " + token}}, 200, "tok"},
      {"unknown session, no token", {{"cookie", "dvl_session=nope"}}, 401, "Missing authorization"},
      {"empty first piece wins over second", {{"cookie", "dvl_session=; dvl_session=" + sid}}, 401, "Missing authorization"},
      {"spaces around the piece", {{"cookie", "x=1;   dvl_session=" + sid + "  "}}, 200, "ann"},
      {"second cookie header unseen", {{"cookie", "x=1"}, {"cookie", "dvl_session=" + sid}}, 401, "Missing authorization"},
      {"non-ASCII byte hides the cookie", {{"cookie", "dvl_session=" + sid + "; y=\xc3\xa9"}}, 401, "Missing authorization"},
      {"lower-case scheme", {{"authorization", "bearer " + token}}, 401, "Missing authorization"},
      {"no space after Bearer", {{"authorization", "Bearer"}}, 401, "Missing authorization"},
      {"byte above 0x7E", {{"authorization", "Bearer " + token + "\xff"}}, 401, "Missing authorization"},
      {"nothing after Bearer", {{"authorization", "Bearer "}}, 401, "Invalid or expired token"},
      {"second space", {{"authorization", "Bearer  " + token}}, 401, "Invalid or expired token"},
      {"pending second-factor token", {{"authorization", "Bearer " + token_for(user_, "p", auth::jwt::Kind::mfa_pending)}}, 401, "Invalid or expired token"},
      {"no credentials", {}, 401, "Missing authorization"},
  };
  for (const auto& c : cases) {
    auto r = call("GET", "/api/v1/me", c.headers);
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.status == 200)
      EXPECT_NE(r.body.find("\"username\":\"" + c.who + "\""), std::string::npos) << c.name << r.body;
    else
      EXPECT_EQ(r.body, "{\"error\":\"" + c.who + "\"}") << c.name;
  }
}

TEST_F(Guards, SecretIsReadAtEveryRequest) {
  auto token = token_for(user_, "ann");
  EXPECT_EQ(call("GET", "/api/v1/me", {{"authorization", "Bearer " + token}}).status, 200);
  *secret_ = "another-secret";
  EXPECT_EQ(call("GET", "/api/v1/me", {{"authorization", "Bearer " + token}}).status, 401);
  // With no secret available the token cannot be verified, and the caller sees an ordinary 401
  // instead of a server error.
  secret_->reset();
  auto r = call("GET", "/api/v1/me", {{"authorization", "Bearer " + token}});
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, R"({"error":"Invalid or expired token"})");
  *secret_ = kSecret;
}

TEST_F(Guards, StoreFailuresAnswer500WithoutTryingTheToken) {
  auto token = token_for(user_, "ann");
  // A connection to a server that is gone.
  http::Service broken = build(valkey::Connection{});
  // The token is valid, so a 200 here would mean that a store failure had been taken for an
  // unknown session and the token tried instead.
  auto r = call("GET", "/api/v1/me", {{"cookie", "dvl_session=abc"}, {"authorization", "Bearer " + token}}, &broken);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"error":"Internal server error"})");
  // Without the cookie the token still works.
  EXPECT_EQ(call("GET", "/api/v1/me", {{"authorization", "Bearer " + token}}, &broken).status, 200);
  // A record that does not decode is a failure too (the token is not
  // tried), and is left as it is: neither changed nor renewed.
  const std::string id = user_.to_string();
  // In order: text that is not JSON, JSON that is not an object, an id that is not a UUID, a
  // missing created_at, a name of the wrong type, and a good record followed by extra text.
  const std::string corrupt[] = {
      "{not json",
      "\"" + id + "\"",
      R"({"user_id":"not-a-uuid","username":"a","email":"e","created_at":"t"})",
      R"({"user_id":")" + id + R"(","username":"a","email":"e"})",
      R"({"user_id":")" + id + R"(","username":7,"email":"e","created_at":"t"})",
      R"({"user_id":")" + id + R"(","username":"a","email":"e","created_at":"t"} trailing)",
  };
  for (const auto& text : corrupt) {
    ASSERT_TRUE(run(valkey_.set_ex("session:corrupt", text, 50)));
    auto r = call("GET", "/api/v1/me", {{"cookie", "dvl_session=corrupt"}, {"authorization", "Bearer " + token}});
    EXPECT_EQ(r.status, 500) << text;
    auto kept = run(valkey_.get("session:corrupt"));
    ASSERT_TRUE(kept && *kept) << text;
    EXPECT_EQ(**kept, text);
    auto ttl = run(valkey_.command({"TTL", "session:corrupt"}));
    ASSERT_TRUE(ttl);
    // The record was stored for 50 seconds, so a larger value would mean that the failed read had
    // renewed it.
    EXPECT_LE(ttl->integer, 50) << text;
  }
}

// The refusal needs all three at once: a method that may change state, a session cookie, and an
// Origin that is not allowed. The later requests each drop or change one of these, and all pass; a
// request without any Origin passes too.
TEST_F(Guards, CrossSiteCookieRequestsThatChangeStateAreRefused) {
  auto sid = session_for(user_, "ann");
  auto token = token_for(user_, "ann");
  std::string cookie = "dvl_session=" + sid;
  EXPECT_EQ(call("POST", "/api/v1/me", {{"cookie", cookie}, {"origin", "https://evil.example"}}).body,
            R"({"error":"Origin not allowed"})");
  EXPECT_EQ(call("POST", "/api/v1/me", {{"cookie", cookie}, {"origin", "https://app.davrel.chat"}}).status, 200);
  EXPECT_EQ(call("POST", "/api/v1/me", {{"cookie", cookie}}).status, 200);
  EXPECT_EQ(call("GET", "/api/v1/me", {{"cookie", cookie}, {"origin", "https://evil.example"}}).status, 200);
  EXPECT_EQ(call("POST", "/api/v1/me", {{"authorization", "Bearer " + token}, {"origin", "https://evil.example"}}).status,
            200);
}

// Without a chat domain the cookie is host-only, and the server's own page
// (its origin as the request's host names it) may act with it; another
// page still may not. With a chat domain that rule does not apply.
TEST_F(Guards, WithAHostOnlyCookieTheServersOwnPageMayChangeState) {
  const http::Service local = build(valkey_, web::Domains{});
  std::string cookie = "dvl_session=" + session_for(user_, "ann");
  auto post = [&](const http::Service& svc, const char* origin, const char* host) {
    return call("POST", "/api/v1/me", {{"cookie", cookie}, {"origin", origin}, {"host", host}}, &svc).status;
  };
  EXPECT_EQ(post(local, "http://localhost:8080", "localhost:8080"), 200);
  // An origin includes its port, so another port on the same host is another page and is refused.
  EXPECT_EQ(post(local, "http://localhost:9999", "localhost:8080"), 403);
  EXPECT_EQ(post(local, "http://evil.example", "localhost:8080"), 403);
  EXPECT_EQ(post(service_, "http://localhost:8080", "localhost:8080"), 403);
}

TEST_F(Guards, PlatformAdministratorIsReadFromTheDatabaseEachTime) {
  auto admin = make_user("root", true);
  auto bearer = [&](const Uuid& id, const std::string& n) {
    return std::vector<std::pair<std::string, std::string>>{{"authorization", "Bearer " + token_for(id, n)}};
  };
  EXPECT_EQ(call("GET", "/api/v1/admin/test", {}).body, R"({"error":"Missing authorization"})");
  EXPECT_EQ(call("GET", "/api/v1/admin/test", bearer(user_, "ann")).body,
            R"({"error":"Platform admin access required"})");
  EXPECT_EQ(call("GET", "/api/v1/admin/test", bearer(admin, "root")).status, 200);
  // The guard runs before the method is judged: a non-administrator learns only that access is
  // refused, while an administrator gets the 405.
  EXPECT_EQ(call("DELETE", "/api/v1/admin/test", bearer(user_, "ann")).status, 403);
  EXPECT_EQ(call("DELETE", "/api/v1/admin/test", bearer(admin, "root")).status, 405);
  db_.exec("UPDATE users SET is_platform_admin = false WHERE id = '" + admin.to_string() + "'");
  EXPECT_EQ(call("GET", "/api/v1/admin/test", bearer(admin, "root")).status, 403);
  // Restores the flag while setting the ban, so the ban alone causes the refusal. The next update
  // lifts the ban in the same way to test is_active by itself.
  db_.exec("UPDATE users SET is_platform_admin = true, platform_banned_at = now() WHERE id = '" + admin.to_string() + "'");
  EXPECT_EQ(call("GET", "/api/v1/admin/test", bearer(admin, "root")).status, 403);
  db_.exec("UPDATE users SET platform_banned_at = NULL, is_active = false WHERE id = '" + admin.to_string() + "'");
  EXPECT_EQ(call("GET", "/api/v1/admin/test", bearer(admin, "root")).status, 403);
  // The token is valid but its user has no row. That is answered as a server error, unlike an
  // existing user without the flag, who gets 403.
  auto gone = Uuid::random_v4();
  auto r = call("GET", "/api/v1/admin/test", bearer(gone, "ghost"));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"error":"Internal server error"})");
}
