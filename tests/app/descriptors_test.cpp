// The descriptor limit: the server raises its soft limit to the hard one,
// keeps a reserve for its own clients and the spool, and holds no more
// connections than the rest allows, so the database pool can still open
// its connections while clients hold every connection the server takes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/descriptors.hpp"
#include "common/uuid.hpp"
#include "domains/accounts/jwt.hpp"
#include "support/loopback_conn.hpp"
#include "support/process.hpp"
#include "support/test_db.hpp"

using namespace std::chrono_literals;
using davrel::test::LoopbackConn;
using davrel::test::ServerProcess;
using davrel::test::TestDatabase;

namespace {

std::string work_dir() {
  static std::string dir = [] {
    auto d = std::filesystem::temp_directory_path() / ("davrel_descriptors_" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    return d.string();
  }();
  return dir;
}

constexpr std::string_view kHealth = "GET /health HTTP/1.1\r\nHost: t\r\n\r\n";
constexpr const char* kSecret = "descriptors-test-secret";

// One answer's head and body; empty on a time-out or the end of the stream.
std::string whole_answer(LoopbackConn& c) {
  auto a = c.answer();
  return a ? a->first + a->second : std::string();
}

bool healthy(const std::string& answer) {
  return answer.starts_with("HTTP/1.1 200 ") && answer.find(R"("database":"connected")") != std::string::npos;
}

}  // namespace

TEST(Descriptors, TheBudgetCountsWhatIsOpenAndNeverGoesBelowNothing) {
  const auto before = davrel::app::open_descriptors();
  ASSERT_TRUE(before);
  const int extra = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(extra, 0);
  EXPECT_EQ(davrel::app::open_descriptors(), *before + 1);
  ::close(extra);

  // Connections get what is left once the spool has a quarter and the rest
  // of the reserve is taken; a limit too small for that leaves none.
  const davrel::app::DescriptorNeeds needs{.in_use = 40, .database_pool = 20, .clients = 100, .slack = 32};
  const auto fits = davrel::app::descriptor_budget(1024, needs);
  EXPECT_EQ(fits.spool_files, 256u);
  EXPECT_EQ(fits.reserved, 192u);
  EXPECT_EQ(fits.connections, 1024u - 256u - 192u);
  EXPECT_EQ(davrel::app::descriptor_budget(200, needs).connections, 0u);
}

// The real server under a soft limit of 512 and a hard one of 1,024: it
// raises the first to the second and says so, holds at most the connections
// it announces (a WebSocket, which leaves its HTTP connection's task,
// among them), and while clients hold all of them, requests that need new
// database connections still get them; connections beyond the bound wait in
// the backlog and are served as others close.
TEST(Descriptors, TheServerRaisesItsLimitAndKeepsAReserveWhileEveryConnectionIsHeld) {
  // The test's own connections: several hundred.
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  own.rlim_cur = own.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
  ASSERT_GE(own.rlim_cur, 2048u) << "the test needs more descriptors than its hard limit allows";

  TestDatabase db;
  ServerProcess p(DAVREL_SERVER_BINARY,
                  {{"DATABASE_URL", db.url()},
                   {"NATS_URL", davrel::test::need_env("DAVREL_TEST_NATS_URL")},
                   {"VALKEY_URL", davrel::test::need_env("DAVREL_TEST_VALKEY_URL")},
                   {"HOST", "127.0.0.1"},
                   {"PORT", "0"},
                   {"NO_COLOR", "1"},
                   {"JWT_SECRET", kSecret},
                   {"SEAWEEDFS_URL", "http://127.0.0.1:1/"}},
                  work_dir(),
                  davrel::test::ProcessOptions{.descriptors = std::pair<std::size_t, std::size_t>{512, 1024}});
  const int port = p.listening_port(60s);
  ASSERT_NE(port, 0) << p.out() << p.err();
  EXPECT_NE(p.out().find("Descriptor limit raised: soft 512 to 1024, the hard limit"), std::string::npos) << p.out();
  ASSERT_TRUE(p.wait_for_output("connections at once", 10s)) << p.out();
  std::smatch m;
  const auto out = p.out();
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(Descriptors: 1024 in all; .* at most (\d+) connections)")))
      << out;
  const auto bound = std::stoul(m[1].str());
  ASSERT_GT(bound, 100u) << out;
  ASSERT_LT(bound, 1024u) << out;

  // Every connection the server takes, held open: first a WebSocket, then
  // plain connections.
  std::vector<std::unique_ptr<LoopbackConn>> held;
  held.push_back(std::make_unique<LoopbackConn>(port, 10s));
  auto token = davrel::auth::jwt::create_access_token(davrel::UserId(davrel::Uuid::random_v4()), "holder",
                                                      "holder@example.com", kSecret);
  ASSERT_TRUE(token);
  held[0]->send("GET /api/v1/ws/connect?token=" + *token +
                            " HTTP/1.1\r\nHost: t\r\nConnection: upgrade\r\nUpgrade: websocket\r\n"
                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  auto upgraded = whole_answer(*held[0]);
  ASSERT_TRUE(upgraded.starts_with("HTTP/1.1 101 ")) << upgraded;
  for (std::size_t i = 1; i < bound; ++i) {
    held.push_back(std::make_unique<LoopbackConn>(port, 10s));
    ASSERT_TRUE(held.back()->connected()) << i;
  }
  ASSERT_TRUE(p.wait_for_output("Accepting paused: " + std::to_string(bound) + " connections open", 20s)) << p.out();

  // Beyond the bound: made, and waiting in the backlog.
  std::vector<std::unique_ptr<LoopbackConn>> waiting;
  for (int i = 0; i < 5; ++i) {
    waiting.push_back(std::make_unique<LoopbackConn>(port, 10s));
    ASSERT_TRUE(waiting.back()->connected());
  }

  // Twenty requests at once on held connections: the pool opens what it
  // needs for them from its reserve.
  for (int round = 0; round < 3; ++round) {
    for (int i = 1; i <= 20; ++i) held[i]->send(kHealth);
    for (int i = 1; i <= 20; ++i) {
      auto a = whole_answer(*held[i]);
      EXPECT_TRUE(healthy(a)) << a;
    }
  }

  for (auto& w : waiting) w->send(kHealth);
  for (auto& w : waiting) EXPECT_FALSE(w->hears_within(300ms)) << "a connection beyond the bound was served";
  // Five held connections end, the WebSocket among them: the five waiting
  // are taken and answered.
  held.erase(held.begin(), held.begin() + 5);
  for (auto& w : waiting) {
    auto a = whole_answer(*w);
    EXPECT_TRUE(healthy(a)) << a;
  }

  held.clear();
  EXPECT_TRUE(p.wait_for_output("Accepting freely again", 20s)) << p.out();
  EXPECT_EQ(p.out().find("Too many open files"), std::string::npos) << p.out();
}

// A limit that leaves the server too few connections is a setting to mend:
// the server says so and stops at start.
TEST(Descriptors, ALimitThatLeavesTooFewConnectionsStopsTheServerAtStart) {
  TestDatabase db;
  ServerProcess p(DAVREL_SERVER_BINARY,
                  {{"DATABASE_URL", db.url()},
                   {"NATS_URL", davrel::test::need_env("DAVREL_TEST_NATS_URL")},
                   {"VALKEY_URL", davrel::test::need_env("DAVREL_TEST_VALKEY_URL")},
                   {"HOST", "127.0.0.1"},
                   {"PORT", "0"},
                   {"NO_COLOR", "1"},
                   {"SEAWEEDFS_URL", "http://127.0.0.1:1/"}},
                  work_dir(),
                  davrel::test::ProcessOptions{.descriptors = std::pair<std::size_t, std::size_t>{128, 128}});
  ASSERT_EQ(p.wait(60s), 101) << p.out() << p.err();
  EXPECT_EQ(p.err().rfind("The descriptor limit is too low: 128 descriptors leave room for ", 0), 0u) << p.err();
  EXPECT_NE(p.out().find("Descriptor limit: soft 128, hard 128"), std::string::npos) << p.out();
}
