// The real server under the bounds its settings give it: many connections
// with stalled login bodies grow it by little, and /health is still
// answered; settings that cannot work stop it at start.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include "http/spool.hpp"
#include "support/loopback_conn.hpp"
#include "support/process.hpp"
#include "support/test_db.hpp"

using namespace std::chrono_literals;
using davrel::test::ServerProcess;
using davrel::test::TestDatabase;
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// A server on the test services with a port of its own, these settings
// added.
std::map<std::string, std::string> server_env(const TestDatabase& db, std::map<std::string, std::string> extra) {
  std::map<std::string, std::string> env{{"DATABASE_URL", db.url()},
                                         {"NATS_URL", davrel::test::need_env("DAVREL_TEST_NATS_URL")},
                                         {"VALKEY_URL", davrel::test::need_env("DAVREL_TEST_VALKEY_URL")},
                                         {"SEAWEEDFS_URL", "http://127.0.0.1:1/"},
                                         {"HOST", "127.0.0.1"},
                                         {"PORT", "0"},
                                         {"NO_COLOR", "1"},
                                         {"DAVREL_LOG", "warn"},
                                         {"JWT_SECRET", "memory-test-secret"}};
  for (auto& [k, v] : extra) env.insert_or_assign(k, std::move(v));
  return env;
}

std::size_t resident_bytes(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

TEST(MemorySettings, StalledBodiesStayWithinTheConfiguredBound) {
  TestDatabase db;
  auto dir = std::filesystem::temp_directory_path() / ("davrel_memory_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ServerProcess p(DAVREL_SERVER_BINARY,
                  server_env(db, {{"HTTP_BODY_MEMORY_BYTES", "4194304"}}), dir.string());
  const int port = p.listening_port(60s);
  ASSERT_NE(port, 0) << p.out() << p.err();
  const std::string health = "http://127.0.0.1:" + std::to_string(port) + "/health";
  ASSERT_EQ(davrel::test::http_request(health, {"--retry", "100", "--retry-connrefused", "--retry-delay", "0",
                                                "--retry-max-time", "30"})
                .status,
            200)
      << p.out() << p.err();
  const auto before = resident_bytes(p.pid());

  // 48 logins that send all but the last byte of a 2 MiB body: 96 MiB if
  // the server read them all.
  constexpr std::size_t kBody = 2 * 1024 * 1024;
  const std::string head = "POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                           "Content-Length: " + std::to_string(kBody) + "\r\n\r\n";
  const std::string body(kBody - 1, ' ');
  asio::io_context io;
  std::vector<std::unique_ptr<tcp::socket>> stalled;
  for (int i = 0; i < 48; ++i) {
    auto s = std::make_unique<tcp::socket>(io);
    s->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    asio::write(*s, asio::buffer(head));
    // The server never keeps a body waiting: it reads it on, or refuses it
    // and closes, so this write ends either way.
    boost::system::error_code ec;
    asio::write(*s, asio::buffer(body), ec);
    stalled.push_back(std::move(s));
  }
  // Every body has been dealt with: refused (its 503 is there to read) or
  // taken by the server's side as far as its client sent it.
  auto settled = [](tcp::socket& s) {
    boost::system::error_code ec;
    if (s.available(ec) > 0 || ec) return true;
    int unacked = 0;
    return ::ioctl(s.native_handle(), SIOCOUTQ, &unacked) == 0 && unacked == 0;
  };
  const auto limit = std::chrono::steady_clock::now() + 20s;
  while (!std::all_of(stalled.begin(), stalled.end(), [&](const auto& s) { return settled(*s); }) &&
         std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(std::all_of(stalled.begin(), stalled.end(), [&](const auto& s) { return settled(*s); }));
  // And the server has read what reached it: its memory no longer moves.
  for (std::size_t last = 0, same = 0; same < 5 && std::chrono::steady_clock::now() < limit;) {
    const auto now = resident_bytes(p.pid());
    same = now == last ? same + 1 : 0;
    last = now;
    std::this_thread::sleep_for(20ms);
  }

  const auto t0 = std::chrono::steady_clock::now();
  auto h = davrel::test::http_request(health);
  EXPECT_EQ(h.status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  const auto after = resident_bytes(p.pid());
  const auto grown = after - std::min(before, after);
  // The bodies' bound is 4 MiB; the rest is the connections' own small
  // buffers.
  EXPECT_LT(grown, 24u * 1024 * 1024) << grown;
  std::filesystem::remove_all(dir);
}

// Behind a listed proxy, bodies count for the client its X-Forwarded-For
// names. One client's 30 silent uploads each hold a piece of room (80 KiB)
// until its 2 MiB share is full: 25 of them, the other 5 are refused at
// once. Another client behind the same proxy is then read whole; keyed by
// the proxy's address, both would be one client and it would be refused.
TEST(MemorySettings, BodiesCountForTheClientAListedProxyNames) {
  TestDatabase db;
  auto dir = std::filesystem::temp_directory_path() / ("davrel_memory_share_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ServerProcess p(DAVREL_SERVER_BINARY,
                  server_env(db, {{"TRUSTED_PROXIES", "127.0.0.1"},
                                  {"HTTP_BODY_MEMORY_BYTES", "8388608"},
                                  {"HTTP_BODY_MEMORY_PER_CLIENT_BYTES", "2097152"}}),
                  dir.string());
  const int port = p.listening_port(60s);
  ASSERT_NE(port, 0) << p.out() << p.err();
  auto head = [](const std::string& client, std::size_t length) {
    return "POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nX-Forwarded-For: " +
           client + "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  };
  using Conn = davrel::test::LoopbackConn;
  std::vector<std::unique_ptr<Conn>> silent;
  for (int i = 0; i < 30; ++i) {
    silent.push_back(std::make_unique<Conn>(port));
    silent.back()->send(head("10.0.0.1", 2 * 1024 * 1024));
  }
  auto refused = [&] {
    return std::count_if(silent.begin(), silent.end(), [](const auto& c) { return c->hears_within(0ms); });
  };
  const auto limit = std::chrono::steady_clock::now() + 20s;
  while (refused() < 5 && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(refused(), 5);
  for (auto& c : silent) {
    if (!c->hears_within(0ms)) continue;
    auto a = c->answer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->first.rfind("HTTP/1.1 503 ", 0), 0u) << a->first;
  }

  // Anything but 503 tells the body was read (the sign-in then refuses it).
  const std::string upload = "{\"email\":\"" + std::string(1024 * 1024, 'a') + "\",\"password\":\"x\"}";
  Conn other(port);
  other.send(head("10.0.0.2", upload.size()) + upload);
  auto a = other.answer();
  ASSERT_TRUE(a) << other.buffered();
  EXPECT_EQ(a->first.rfind("HTTP/1.1 503 ", 0), std::string::npos) << a->first;
  EXPECT_EQ(refused(), 5);
  std::filesystem::remove_all(dir);
}

// Settings that cannot work together stop the server at start, naming the
// setting, before it listens.
TEST(MemorySettings, SettingsThatCannotWorkStopTheStart) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> settings;
    std::string named;
  } cases[] = {
      {{{"HTTP_BODY_MEMORY_BYTES", "1048576"}}, "HTTP_BODY_MEMORY_BYTES (1048576) is too small for one request"},
      {{{"HTTP_BODY_MEMORY_PER_CLIENT_BYTES", "1048576"}},
       "HTTP_BODY_MEMORY_PER_CLIENT_BYTES (1048576) is too small for one request"},
      // Checked before anything connects: the database here is unreachable.
      {{{"HTTP_SPOOL_DIR", "/nonexistent/davrel-spool"}},
       "HTTP_SPOOL_DIR cannot be used: /nonexistent/davrel-spool: No such file or directory"},
      // Where the host has it in memory: the spool would keep answers there.
      {{{"HTTP_SPOOL_DIR", "/dev/shm"}}, "HTTP_SPOOL_DIR cannot be used: /dev/shm: a file system in memory (tmpfs)"},
      // A turn bound the operator mistyped is not quietly the default.
      {{{"HTTP_TURNS_PER_CLIENT", "8x"}},
       "The client turns cannot work: HTTP_TURNS_PER_CLIENT=\"8x\" is not a whole number from 1 to"},
  };
  auto dir = std::filesystem::temp_directory_path() / ("davrel_memory_bad_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  for (const auto& c : cases) {
    if (c.settings[0].second == "/dev/shm" && !davrel::http::in_memory_file_system("/dev/shm")) {
      std::cout << "(no tmpfs at /dev/shm here: not tried)\n";
      continue;
    }
    std::map<std::string, std::string> env = {
        {"DATABASE_URL", "postgres://davrel:x@127.0.0.1:1/x"},
        {"HOST", "127.0.0.1"},
        {"PORT", "0"},
        {"NO_COLOR", "1"},
        {"JWT_SECRET", "memory-test-secret"}};
    for (const auto& [k, v] : c.settings) env[k] = v;
    ServerProcess p(DAVREL_SERVER_BINARY, env, dir.string());
    ASSERT_EQ(p.wait(10s), 101) << c.named;
    EXPECT_NE(p.err().find(c.named), std::string::npos) << p.err();
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
