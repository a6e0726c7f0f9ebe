// The real server binary stopped the way systemd, container runtimes and a
// terminal stop it: SIGTERM (or SIGINT) while a request is half sent, a
// connection is idle and a WebSocket is open. In the sanitizer tree the
// server is built with AddressSanitizer, so its exit status also says
// whether LeakSanitizer found anything when main returned.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/uuid.hpp"
#include "domains/accounts/jwt.hpp"
#include "support/loopback_conn.hpp"
#include "support/process.hpp"
#include "support/test_db.hpp"

using namespace std::chrono_literals;
using davrel::test::ServerProcess;
using Conn = davrel::test::LoopbackConn;
using davrel::test::TestDatabase;

namespace {

constexpr const char* kSecret = "stop-test-secret";

std::string work_dir() {
  static std::string dir = [] {
    auto d = std::filesystem::temp_directory_path() / ("davrel_stop_" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    return d.string();
  }();
  return dir;
}

std::map<std::string, std::string> server_env(const std::string& database_url, int port, int grace_secs) {
  std::map<std::string, std::string> env{{"DATABASE_URL", database_url},
                                         {"NATS_URL", davrel::test::need_env("DAVREL_TEST_NATS_URL")},
                                         {"VALKEY_URL", davrel::test::need_env("DAVREL_TEST_VALKEY_URL")},
                                         {"HOST", "127.0.0.1"},
                                         {"PORT", std::to_string(port)},
                                         {"NO_COLOR", "1"},
                                         {"JWT_SECRET", kSecret},
                                         {"SEAWEEDFS_URL", "http://127.0.0.1:1/"},
                                         {"SHUTDOWN_GRACE_SECS", std::to_string(grace_secs)}};
  // The sanitizers' settings of the run reach the server too.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* v = std::getenv(name)) env[name] = v;
  return env;
}

// A client frame: masked, as the protocol requires (a zero mask keeps the
// payload as it is).
std::string client_frame(int opcode, const std::string& payload) {
  std::string f;
  f += static_cast<char>(0x80 | opcode);
  f += static_cast<char>(0x80 | payload.size());
  f.append(4, '\0');
  f += payload;
  return f;
}

std::string access_token() {
  auto token = davrel::auth::jwt::create_access_token(davrel::UserId(davrel::Uuid::random_v4()), "stopper",
                                                      "stopper@example.com", kSecret);
  return token ? *token : std::string();
}

// A login request whose head and first half of the body are sent; the rest
// is what `finish` sends. It returns once the server reads the body: it
// asks for the interim 100 Continue, which the server sends as it starts
// reading the body, and takes it off the connection's buffer.
struct HalfSent {
  std::string rest;
  void finish(Conn& c) const { c.send(rest); }
};
HalfSent start_slow_request(Conn& c) {
  const std::string body = R"({"email":"nobody@example.com","password":"not the password"})";
  c.send("POST /api/v1/auth/login HTTP/1.1\r\nHost: t\r\ncontent-type: application/json\r\n"
         "expect: 100-continue\r\ncontent-length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, body.size() / 2));
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
  while (c.buffered().size() < interim.size())
    if (!c.fill()) break;
  EXPECT_EQ(c.buffered().substr(0, interim.size()), interim) << "the server never started reading the body";
  c.buffered().erase(0, std::min(interim.size(), c.buffered().size()));
  return HalfSent{body.substr(body.size() / 2)};
}

// Whether the server stops accepting (nothing else closes its listener
// while a request of this test is still open; a busy machine may be slow).
bool refuses_connections(int port) {
  for (int i = 0; i < 500; ++i) {
    if (!Conn(port).connected()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

}  // namespace

TEST(ServerStop, SigtermLetsTheRequestInFlightFinishClosesWebSocketsWith1001AndExitsZero) {
  TestDatabase db;
  ServerProcess p(DAVREL_SERVER_BINARY, server_env(db.url(), 0, 30), work_dir());
  const int port = p.listening_port(60s);
  ASSERT_NE(port, 0) << p.out() << p.err();

  // A kept-alive connection with nothing in flight.
  Conn idle(port);
  idle.send("GET /health HTTP/1.1\r\nHost: t\r\n\r\n");
  auto health = idle.answer();
  ASSERT_TRUE(health);
  EXPECT_EQ(health->first.rfind("HTTP/1.1 200 ", 0), 0u) << health->first;

  // An open WebSocket that has had its first event.
  Conn ws(port);
  ws.send("GET /api/v1/ws/connect?token=" + access_token() +
          " HTTP/1.1\r\nHost: t\r\nConnection: upgrade\r\nUpgrade: websocket\r\n"
          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  while (ws.buffered().find("\r\n\r\n") == std::string::npos) ASSERT_TRUE(ws.fill()) << ws.buffered();
  ASSERT_EQ(ws.buffered().rfind("HTTP/1.1 101 ", 0), 0u) << ws.buffered();
  ws.buffered().erase(0, ws.buffered().find("\r\n\r\n") + 4);
  auto hello = ws.frame();
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->first, 1);  // text: the presence event

  // A request half sent: the server is reading its body.
  Conn slow(port);
  auto half = start_slow_request(slow);

  ASSERT_EQ(::kill(p.pid(), SIGTERM), 0);
  ASSERT_TRUE(p.wait_for_output("Received SIGTERM: stopping", 10s)) << p.out();

  EXPECT_TRUE(idle.closed_by_server());
  // The WebSocket gets a close frame with 1001, going away.
  auto close = ws.frame();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->first, 8);
  ASSERT_GE(close->second.size(), 2u);
  EXPECT_EQ((static_cast<unsigned char>(close->second[0]) << 8) | static_cast<unsigned char>(close->second[1]), 1001);
  ws.send(client_frame(8, close->second.substr(0, 2)));
  // The server closes its end; this client never closes its own, which
  // holds the server's stop up only a few seconds.
  EXPECT_TRUE(ws.closed_by_server());
  EXPECT_TRUE(refuses_connections(port));

  // The request in flight still gets its whole answer, as the connection's
  // last.
  std::this_thread::sleep_for(200ms);
  half.finish(slow);
  auto answer = slow.answer();
  ASSERT_TRUE(answer) << slow.buffered();
  EXPECT_EQ(answer->first.rfind("HTTP/1.1 401 ", 0), 0u) << answer->first;
  EXPECT_NE(answer->first.find("\r\nconnection: close\r\n"), std::string::npos) << answer->first;
  EXPECT_FALSE(answer->second.empty());
  EXPECT_TRUE(slow.closed_by_server());

  // It ends by itself with its last connection: status 0, where the end of
  // the grace period (30 s, waited for here) would end it with status 1.
  ASSERT_EQ(p.wait(60s), 0) << p.out() << p.err();
  const auto out = p.out();
  EXPECT_NE(out.find("info davrel_server: Server stopped"), std::string::npos) << out;
  EXPECT_EQ(p.err().find("Sanitizer"), std::string::npos) << p.err();
}

TEST(ServerStop, ASecondSignalOrTheEndOfTheGracePeriodExitsAtOnceWithStatusOne) {
  TestDatabase db;
  struct Case {
    int grace_secs;
    bool second_signal;
    std::string line;
  } cases[] = {
      {30, true, "error davrel_server: Received SIGINT again: exiting now"},
      {1, false, "error davrel_server: The 1 s grace period is over before the stop finished (1 connections or "
                 "tasks still open); exiting now"},
  };
  for (const auto& c : cases) {
    ServerProcess p(DAVREL_SERVER_BINARY, server_env(db.url(), 0, c.grace_secs), work_dir());
    const int port = p.listening_port(60s);
    ASSERT_NE(port, 0) << p.out() << p.err();
    // A request that never finishes keeps the stop from ending.
    Conn slow(port);
    start_slow_request(slow);
    ASSERT_EQ(::kill(p.pid(), SIGTERM), 0);
    ASSERT_TRUE(p.wait_for_output("Received SIGTERM: stopping", 10s)) << p.out();
    if (c.second_signal) ASSERT_EQ(::kill(p.pid(), SIGINT), 0);
    // What ends it is told by its line; the second signal's also comes well
    // before the grace period (30 s) is over, and nothing else ends it: the
    // request stays unfinished past this wait (its read time-out is longer).
    ASSERT_EQ(p.wait(20s), 1) << p.out() << p.err();
    EXPECT_NE(p.err().find(c.line), std::string::npos) << p.err();
    EXPECT_EQ(p.out().find("Server stopped"), std::string::npos) << p.out();
  }
}

namespace {

// Pipelines requests that each log lines on a few connections, reading the
// answers, until none has come for two seconds after at least
// `min_answers`: the server's log writer is then stuck on its stalled
// standard output and the logger's queue is full, so every thread that
// logs waits. False when that does not happen within `limit`.
bool stall_the_logger(int port, std::size_t min_answers, std::chrono::seconds limit) {
  const std::string request = "GET /not-a-route HTTP/1.1\r\nHost: t\r\n\r\n";
  std::string batch;
  for (int i = 0; i < 64; ++i) batch += request;
  struct Side {
    int fd = -1;
    std::size_t sent = 0, answered = 0;
    std::string tail;  // the last bytes read (shorter than a status line), so that one split between reads counts
  };
  std::vector<Side> sides(4);
  std::vector<pollfd> polls;
  for (auto& s : sides) {
    s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::connect(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  const auto start = std::chrono::steady_clock::now();
  auto progress = start;
  std::size_t answered = 0;
  bool stalled = false;
  while (!stalled && std::chrono::steady_clock::now() - start < limit) {
    polls.clear();
    for (auto& s : sides) {
      short events = POLLIN;
      // At most a few batches in flight per connection: the server reads
      // ahead only so far, and the point is the log lines, not the backlog.
      if (s.sent < s.answered + 256) events |= POLLOUT;
      polls.push_back(pollfd{s.fd, events, 0});
    }
    ::poll(polls.data(), polls.size(), 100);
    for (std::size_t i = 0; i < sides.size(); ++i) {
      auto& s = sides[i];
      if (polls[i].revents & POLLIN) {
        char chunk[65536];
        auto n = ::recv(s.fd, chunk, sizeof chunk, 0);
        if (n > 0) {
          std::string seen = s.tail + std::string(chunk, static_cast<std::size_t>(n));
          for (auto at = seen.find("HTTP/1.1 "); at != std::string::npos; at = seen.find("HTTP/1.1 ", at + 1)) {
            ++s.answered;
            ++answered;
          }
          s.tail = seen.substr(seen.size() - std::min<std::size_t>(seen.size(), 8));
          progress = std::chrono::steady_clock::now();
        }
      }
      if ((polls[i].revents & POLLOUT) && s.sent < s.answered + 256) {
        auto n = ::send(s.fd, batch.data(), batch.size(), MSG_NOSIGNAL);
        // A partial send leaves a request cut in two; the rest follows with
        // the next batch's first bytes, which only shifts the count.
        if (n > 0) s.sent += static_cast<std::size_t>(n) / request.size();
      }
    }
    stalled = answered >= min_answers && std::chrono::steady_clock::now() - progress > 2s;
  }
  for (auto& s : sides) ::close(s.fd);
  return stalled;
}

}  // namespace

// With standard output a pipe that nobody reads, the logger's queue fills and
// every log call waits; a second signal, or the end of the grace period,
// still ends the process, its reason on standard error.
TEST(ServerStop, AStalledStandardOutputDoesNotKeepTheLastResortExitFromEndingTheProcess) {
  TestDatabase db;
  struct Case {
    int grace_secs;
    bool second_signal;
    std::string line;
  } cases[] = {
      {30, true, "error davrel_server: Received SIGINT again: exiting now"},
      {2, false, "error davrel_server: The 2 s grace period is over before the stop finished"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ServerProcess p(DAVREL_SERVER_BINARY, server_env(db.url(), 0, c.grace_secs), work_dir(),
                    davrel::test::ProcessOptions{.stalled_stdout = true});
    const int port = p.listening_port(60s);
    ASSERT_NE(port, 0) << p.err();
    // Two lines a request (started, finished): the queue holds 16,384.
    ASSERT_TRUE(stall_the_logger(port, 4096, 120s)) << "the server kept answering";
    ASSERT_EQ(::kill(p.pid(), SIGTERM), 0);
    if (c.second_signal) {
      std::this_thread::sleep_for(200ms);
      ASSERT_EQ(::kill(p.pid(), SIGINT), 0);
    }
    ASSERT_EQ(p.wait(30s), 1) << p.err();
    EXPECT_NE(p.err().find(c.line), std::string::npos) << p.err();
  }
}
