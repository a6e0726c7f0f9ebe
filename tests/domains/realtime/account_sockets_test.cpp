// The bound on open WebSockets per account: past it the upgrade is refused
// with 429; every way a socket ends gives its place back; upgrades racing
// for the last place let exactly one through.
#include <gtest/gtest.h>

#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <barrier>
#include <thread>

#include "domains/realtime/state/account_sockets.hpp"
#include "domains/realtime/world.hpp"

namespace davrel::test {
namespace {

using realtime::AccountSockets;
using realtime::SocketSlot;

constexpr std::string_view kRefusal = R"({"error":"Too many open sockets for this account"})";

UserId some_user() { return UserId(Uuid::random_v4()); }

TEST(AccountSocketsCount, TakesUpToTheLimitPerAccountAndGivesBackOnce) {
  auto counts = AccountSockets::create();
  const UserId ann = some_user(), bob = some_user();
  std::vector<SocketSlot> held;
  for (int i = 0; i < 2; ++i) {
    auto slot = counts.try_take(ann, 2);
    ASSERT_TRUE(slot);
    held.push_back(std::move(*slot));
  }
  EXPECT_FALSE(counts.try_take(ann, 2));
  EXPECT_TRUE(counts.try_take(bob, 2));  // another account; given back at once
  EXPECT_EQ(counts.open(ann), 2u);
  EXPECT_EQ(counts.open(bob), 0u);

  // A moved slot is given back by whoever holds it last, once.
  SocketSlot moved = std::move(held.back());
  held.pop_back();
  EXPECT_EQ(counts.open(ann), 2u);
  SocketSlot assigned = std::move(held.back());
  held.pop_back();
  assigned = std::move(moved);  // gives back the one `assigned` held
  EXPECT_EQ(counts.open(ann), 1u);
  { SocketSlot gone = std::move(assigned); }
  EXPECT_EQ(counts.open(ann), 0u);
  EXPECT_EQ(counts.accounts(), 0u);  // no entry left behind
}

TEST(AccountSocketsCount, ThreadsRacingForTheLastSlotsGetExactlyThem) {
  constexpr int kThreads = 8, kRounds = 200;
  constexpr std::size_t kLimit = 3;
  auto counts = AccountSockets::create();
  const UserId ann = some_user();
  for (int round = 0; round < kRounds; ++round) {
    std::barrier start(kThreads);
    std::vector<std::optional<SocketSlot>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        got[t] = counts.try_take(ann, kLimit);
      });
    for (auto& t : threads) t.join();
    ASSERT_EQ(std::count_if(got.begin(), got.end(), [](const auto& g) { return g.has_value(); }), kLimit);
    EXPECT_EQ(counts.open(ann), kLimit);
    got.clear();
    ASSERT_EQ(counts.open(ann), 0u);
  }
}

// Gateway instances whose accounts may hold 3 sockets each.
constexpr std::size_t kLimit = 3;

class SocketBound : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    world_ = std::make_unique<World>([](config::Config& c) { c.ws_max_sockets_per_account = kLimit; });
  }
  static void TearDownTestSuite() { world_.reset(); }
  World& w() { return *world_; }
  std::size_t open(const TestUser& u) { return w().instance().state.ws_sockets.open(u.id); }

  // Whether the account's count reaches `want` within the time (a socket's
  // place comes back once its clean-up is done, a moment after it closed).
  bool settles(const TestUser& u, std::size_t want, std::chrono::milliseconds within = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (open(u) != want) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  std::vector<std::unique_ptr<WsClient>> fill(const TestUser& u) {
    std::vector<std::unique_ptr<WsClient>> all;
    for (std::size_t i = 0; i < kLimit; ++i) all.push_back(connect_as(w(), u));
    return all;
  }

  static inline std::unique_ptr<World> world_;
};

TEST_F(SocketBound, PastTheBoundTheUpgradeIsRefused429ForThatAccountOnly) {
  auto ann = w().user("ann");
  auto bob = w().user("bob");
  auto held = fill(ann);
  EXPECT_EQ(open(ann), kLimit);

  const std::string sid = w().session(ann);
  // By token and by session cookie alike: the bound is the account's.
  for (const auto& [query, headers] :
       std::vector<std::pair<std::string, WsClient::Headers>>{{"?token=" + w().token(ann), {}},
                                                              {"", {{"cookie", "dvl_session=" + sid}}}}) {
    WsClient refused(w().port(), "/api/v1/ws/connect" + query, headers);
    EXPECT_FALSE(refused.connected());
    EXPECT_EQ(refused.status(), 429);
    EXPECT_EQ(refused.refusal(), kRefusal);
  }
  EXPECT_EQ(open(ann), kLimit);  // a refusal takes nothing

  // Other accounts are not held back, nor are the sockets already open.
  auto b = connect_as(w(), bob);
  auto v = w().vantle(ann);
  subscribe(*held.front(), v);
  held.back()->send(R"({"type":"presence","status":"away"})");
  EXPECT_EQ(held.front()->next_presence_of(ann.id.to_string())["status"], "away");

  // Another instance counts its own sockets.
  auto& second = w().add_instance();
  auto elsewhere = connect_as(w(), ann, 1);
  EXPECT_EQ(second.state.ws_sockets.open(ann.id), 1u);
}

TEST_F(SocketBound, EveryWayASocketEndsGivesItsPlaceBack) {
  auto ann = w().user("ann");
  auto held = fill(ann);
  struct Ending {
    std::string name;
    std::function<void(WsClient&)> end;
  };
  const std::vector<Ending> endings = {
      {"the client's close", [](WsClient& c) { c.close(); }},
      {"the TCP connection dropped", [](WsClient& c) { c.raw().close(); }},
      {"a message past the bound (closed 1009 by the server)",
       [](WsClient& c) {
         c.send(std::string(64 * 1024 + 1, 'x'));
         int code = 0;
         EXPECT_TRUE(c.closed_by_server(5s, &code));
         EXPECT_EQ(code, 1009);
       }},
  };
  for (const auto& e : endings) {
    SCOPED_TRACE(e.name);
    e.end(*held.front());
    held.erase(held.begin());
    EXPECT_TRUE(settles(ann, kLimit - 1)) << open(ann);
    // The place is usable again, and the bound still holds after it.
    held.push_back(connect_as(w(), ann));
    WsClient over(w().port(), "/api/v1/ws/connect?token=" + w().token(ann));
    EXPECT_EQ(over.status(), 429);
  }
  held.clear();
  EXPECT_TRUE(settles(ann, 0));
}

// An upgrade answered but never sent (the client was gone before the 101
// could be written): the answer is dropped, and the place with it.
TEST_F(SocketBound, AnUpgradeAnswerNeverSentGivesItsPlaceBack) {
  auto ann = w().user("ann");
  http::Request req;
  req.method = "GET";
  req.target = "/api/v1/ws/connect?token=" + w().token(ann);
  req.headers.set("connection", "Upgrade");
  req.headers.set("upgrade", "websocket");
  req.headers.set("sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ==");
  req.headers.set("sec-websocket-version", "13");
  {
    http::Response res = w().h().run(w().instance().service(req));
    EXPECT_EQ(res.status, 101);
    EXPECT_TRUE(res.on_upgrade);
    EXPECT_EQ(open(ann), 1u);
  }
  EXPECT_EQ(open(ann), 0u);
}

// The client goes away the moment the 101 arrives, while the server is
// still opening its side (taking the stream over, announcing the user
// online): the place comes back all the same.
TEST_F(SocketBound, AClientGoneDuringTheHandshakeGivesItsPlaceBack) {
  auto ann = w().user("ann");
  const std::string request = "GET /api/v1/ws/connect?token=" + w().token(ann) +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  for (int i = 0; i < 10; ++i) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket s(io);
    s.connect({boost::asio::ip::make_address("127.0.0.1"), w().port()});
    boost::asio::write(s, boost::asio::buffer(request));
    std::string head;
    boost::asio::read_until(s, boost::asio::dynamic_buffer(head), "\r\n\r\n");
    EXPECT_TRUE(head.starts_with("HTTP/1.1 101")) << head;
    // Reset, not a clean end: the server's next read or write fails.
    s.set_option(boost::asio::socket_base::linger(true, 0));
    s.close();
  }
  EXPECT_TRUE(settles(ann, 0)) << open(ann);
  auto held = fill(ann);  // every place is free again
  EXPECT_EQ(open(ann), kLimit);
}

TEST_F(SocketBound, UpgradesRacingForTheLastPlaceLetExactlyOneThrough) {
  constexpr int kRacers = 8;
  for (int round = 0; round < 5; ++round) {
    auto ann = w().user("ann");
    std::vector<std::unique_ptr<WsClient>> held;
    for (std::size_t i = 0; i + 1 < kLimit; ++i) held.push_back(connect_as(w(), ann));
    const std::string target = "/api/v1/ws/connect?token=" + w().token(ann);
    std::barrier start(kRacers);
    std::vector<std::unique_ptr<WsClient>> racers(kRacers);
    std::vector<std::thread> threads;
    for (int t = 0; t < kRacers; ++t)
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        racers[t] = std::make_unique<WsClient>(w().port(), target);
      });
    for (auto& t : threads) t.join();
    int through = 0, refused = 0;
    for (const auto& r : racers) {
      if (r->connected()) ++through;
      else if (r->status() == 429 && r->refusal() == kRefusal) ++refused;
    }
    EXPECT_EQ(through, 1);
    EXPECT_EQ(refused, kRacers - 1);
    EXPECT_EQ(open(ann), kLimit);
    racers.clear();
    held.clear();
    EXPECT_TRUE(settles(ann, 0));
  }
}

// Stopping the server ends its sockets' tasks, and with them their places.
TEST(SocketBoundStop, StoppingTheServerGivesEveryPlaceBack) {
  auto w = std::make_unique<World>();
  auto ann = w->user("ann");
  AccountSockets counts = w->instance().state.ws_sockets;
  auto a = connect_as(*w, ann);
  auto b = connect_as(*w, ann);
  EXPECT_EQ(counts.open(ann.id), 2u);
  w.reset();
  EXPECT_EQ(counts.open(ann.id), 0u);
  EXPECT_EQ(counts.accounts(), 0u);
}

}  // namespace
}  // namespace davrel::test
