// Start-up outcomes of the real server binary: exit statuses, stderr texts,
// log lines, and the first answers once it serves.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/process.hpp"
#include "support/test_db.hpp"

using namespace std::chrono_literals;
using davrel::test::ServerProcess;
using davrel::test::TestDatabase;

namespace {

// A working directory without a .env file anywhere above it.
std::string empty_dir() {
  static std::string dir = [] {
    auto d = std::filesystem::temp_directory_path() / ("davrel_startup_" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    return d.string();
  }();
  return dir;
}

std::map<std::string, std::string> base_env(const std::string& database_url, int port) {
  return {{"DATABASE_URL", database_url},
          {"NATS_URL", davrel::test::need_env("DAVREL_TEST_NATS_URL")},
          {"VALKEY_URL", davrel::test::need_env("DAVREL_TEST_VALKEY_URL")},
          {"HOST", "127.0.0.1"},
          {"PORT", std::to_string(port)},
          {"NO_COLOR", "1"},
          {"JWT_SECRET", "startup-test-secret"},
          {"SEAWEEDFS_URL", "http://127.0.0.1:1/"}};
}

// A port with nothing listening on it.
int closed_port() { return davrel::test::free_port(); }

}  // namespace

TEST(Startup, NoDatabaseUrlStopsWith101BeforeAnyLogLine) {
  ServerProcess p(DAVREL_SERVER_BINARY, {{"NO_COLOR", "1"}}, empty_dir());
  ASSERT_EQ(p.wait(10s), 101);
  EXPECT_EQ(p.err().rfind("DATABASE_URL must be set: ", 0), 0u) << p.err();
  EXPECT_EQ(p.out(), "");
}

TEST(Startup, BadDatabaseUrlsFailWithServerError) {
  for (std::string url : {std::string(""), std::string("not a uri"),
                          "postgres://davrel:secretpw@127.0.0.1:" + std::to_string(closed_port()) + "/x"}) {
    auto env = base_env(url, 0);
    auto start = std::chrono::steady_clock::now();
    ServerProcess p(DAVREL_SERVER_BINARY, env, empty_dir());
    ASSERT_EQ(p.wait(20s), 1) << url;
    auto out = p.out();
    EXPECT_NE(out.find("error davrel_server: Server error: "), std::string::npos) << out;
    EXPECT_EQ(out.find("Database pool created"), std::string::npos) << out;
    EXPECT_EQ(out.find("secretpw"), std::string::npos) << out;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  }
}

TEST(Startup, FullSequenceThenHealthOverHttp1AndHttp2) {
  TestDatabase db;
  ServerProcess p(DAVREL_SERVER_BINARY, base_env(db.url(), 0), empty_dir());
  const int port = p.listening_port(30s);
  ASSERT_NE(port, 0) << p.out() << p.err();
  ASSERT_TRUE(p.wait_for_output("Listening on 127.0.0.1:" + std::to_string(port) + "\n", 30s)) << p.out();
  std::string out = p.out();
  size_t at = 0;
  for (std::string line : {"info davrel_server::db: Database pool created (max_connections=20)",
                           "info davrel_server: Migrations complete", "info davrel_server: Connected to NATS at ",
                           "info davrel_server: Connected to Valkey",
                           "info davrel_server: SeaweedFS client configured at http://127.0.0.1:1/",
                           "info davrel_server: Listening on 127.0.0.1:"}) {
    auto pos = out.find(line, at);
    ASSERT_NE(pos, std::string::npos) << "missing or out of order: " << line << "\n" << out;
    at = pos;
  }
  EXPECT_TRUE(p.wait_for_output("Grace period enforcer started (checking every hour)", 5s));
  EXPECT_EQ(db.scalar("SELECT count(*) FROM _schema_migrations WHERE success"), "8");

  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/health";
  constexpr std::string_view ok = R"({"status":"ok","database":"connected","version":"0.1.0"})";
  auto h1 = davrel::test::http_request(url);
  EXPECT_EQ(h1.status, 200);
  EXPECT_EQ(h1.body, ok);
  auto h2 = davrel::test::http_request(url, {"--http2-prior-knowledge"});
  EXPECT_EQ(h2.status, 200);
  EXPECT_EQ(h2.body, ok);
  EXPECT_NE(h2.headers.find("HTTP/2 200"), std::string::npos) << h2.headers;
  // Credentials are not looked at on a public route.
  auto with_junk = davrel::test::http_request(url, {"-H", "authorization: Bearer junk", "-H", "cookie: dvl_session=x"});
  EXPECT_EQ(with_junk.body, ok);

  // The database going away is reported, not failed: refuse new
  // connections to it and end the server's open ones.
  TestDatabase other(false);
  other.exec("ALTER DATABASE \"" + db.name() + "\" ALLOW_CONNECTIONS false; "
             "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" + db.name() +
             // Only the server's own sessions: an autovacuum worker busy on
             // the database runs as a superuser and may not be ended by us.
             "' AND usename = current_user");
  auto start = std::chrono::steady_clock::now();
  auto down = davrel::test::http_request(url);
  EXPECT_EQ(down.status, 200);
  EXPECT_EQ(down.body.rfind(R"({"status":"ok","database":"error: )", 0), 0u) << down.body;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 7s);

  // SIGTERM stops it cleanly, the database being gone or not.
  ASSERT_EQ(::kill(p.pid(), SIGTERM), 0);
  EXPECT_EQ(p.wait(20s), 0) << p.out() << p.err();
  EXPECT_NE(p.out().find("info davrel_server: Server stopped"), std::string::npos) << p.out();
}

TEST(Startup, NatsDownFailsAfterMigrations) {
  TestDatabase db;
  auto env = base_env(db.url(), 0);
  env["NATS_URL"] = "nats://127.0.0.1:" + std::to_string(closed_port());
  ServerProcess p(DAVREL_SERVER_BINARY, env, empty_dir());
  ASSERT_EQ(p.wait(30s), 1);
  auto out = p.out();
  auto migrated = out.find("Migrations complete");
  auto failed = out.find("Server error: ");
  ASSERT_NE(migrated, std::string::npos) << out;
  ASSERT_NE(failed, std::string::npos) << out;
  EXPECT_LT(migrated, failed);
  EXPECT_EQ(db.scalar("SELECT count(*) FROM _schema_migrations"), "8");
}

TEST(Startup, ValkeyStops) {
  TestDatabase db;
  {
    auto env = base_env(db.url(), 0);
    env["VALKEY_URL"] = "rediss://:topsecret@127.0.0.1:6379";
    ServerProcess p(DAVREL_SERVER_BINARY, env, empty_dir());
    ASSERT_EQ(p.wait(30s), 101);
    EXPECT_EQ(p.err().rfind("Invalid VALKEY_URL: ", 0), 0u) << p.err();
    EXPECT_EQ(p.err().find("topsecret"), std::string::npos);
    EXPECT_NE(p.out().find("Connected to NATS at "), std::string::npos);
    EXPECT_EQ(p.out().find("Server error"), std::string::npos);
  }
  {
    auto env = base_env(db.url(), 0);
    env["VALKEY_URL"] = "redis://127.0.0.1:" + std::to_string(closed_port());
    env["DAVREL_VALKEY_RETRY_BASE_MS"] = "20";
    ServerProcess p(DAVREL_SERVER_BINARY, env, empty_dir());
    ASSERT_EQ(p.wait(30s), 101);
    EXPECT_EQ(p.err().rfind("Failed to connect to Valkey: ", 0), 0u) << p.err();
    EXPECT_EQ(p.out().find("Listening on"), std::string::npos);
  }
}

TEST(Startup, PortInUseFailsAfterEveryEarlierStep) {
  TestDatabase db;
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  int port = taken.local_endpoint().port();
  ServerProcess p(DAVREL_SERVER_BINARY, base_env(db.url(), port), empty_dir());
  ASSERT_EQ(p.wait(30s), 1);
  auto out = p.out();
  EXPECT_NE(out.find("SeaweedFS client configured at"), std::string::npos) << out;
  // The address is named: the bind error alone does not say which one.
  EXPECT_NE(out.find("Server error: cannot listen on 127.0.0.1:" + std::to_string(port) + ": "), std::string::npos)
      << out;
  EXPECT_EQ(out.find("Listening on"), std::string::npos) << out;
}

TEST(Startup, DotEnvSuppliesSettingsAndTheEnvironmentWins) {
  TestDatabase db;
  auto dir = std::filesystem::temp_directory_path() / ("davrel_dotenv_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "sub");
  {
    // PORT=0: the system's choice, which the default (8080) would not be.
    std::ofstream f(dir / ".env");
    f << "DATABASE_URL=" << db.url() << "\nPORT=0\nHOST=10.255.255.1\n";
  }
  auto env = base_env("", 0);
  env.erase("DATABASE_URL");
  env.erase("PORT");
  env["HOST"] = "127.0.0.1";
  ServerProcess p(DAVREL_SERVER_BINARY, env, (dir / "sub").string());
  const int port = p.listening_port(30s);
  EXPECT_NE(port, 0) << p.out() << p.err();
  EXPECT_NE(port, 8080);
  // The line names the port bound, not the 0 asked for.
  EXPECT_TRUE(p.wait_for_output("Listening on 127.0.0.1:" + std::to_string(port) + "\n", 30s)) << p.out();
  p.kill();
  std::filesystem::remove_all(dir);
}
