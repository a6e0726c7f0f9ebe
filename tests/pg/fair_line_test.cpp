// The database pool's line on its own: clients served by the connection
// time they used (start-time fair queuing), each at most its share at once.
#include "pg/fair_line.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace davrel::pg::detail {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct W {
  std::uint64_t client;
  Clock::time_point start;
  std::string name;
};

class FairLineTest : public ::testing::Test {
 protected:
  FairLine<W> line{/*per_client=*/2, /*most_owed=*/1s};
  Clock::time_point t0 = Clock::now();

  std::shared_ptr<W> wait(std::uint64_t client, std::string name, Clock::duration at) {
    auto w = std::make_shared<W>(W{client, t0 + at, std::move(name)});
    line.push_back(w);
    return w;
  }
  // Serves whoever is next at `at`: its name, or "" when nobody may be.
  std::string serve(Clock::duration at, ConnectionUse* use = nullptr) {
    auto w = line.peek(t0 + at);
    if (!w) return "";
    auto u = line.serve(w, t0 + at);
    if (use) *use = u;
    return w->name;
  }
};

// A client whose connections were held long waits behind one new to the
// line, though it queued first and asks for more; the new one is served
// before the heavy one's next.
TEST_F(FairLineTest, AClientThatUsedMuchWaitsBehindANewOne) {
  const auto heavy = line.take_now(1, t0);
  line.release(heavy, t0 + 3s);  // held a connection for 3 s
  wait(1, "heavy-1", 3s);
  wait(1, "heavy-2", 3s + 1ms);
  wait(2, "new-1", 3s + 2ms);
  ConnectionUse u;
  EXPECT_EQ(serve(4s, &u), "new-1");
  line.release(u, t0 + 4s + 10ms);  // a small page: 10 ms
  EXPECT_EQ(serve(5s), "heavy-1");
  EXPECT_EQ(serve(5s), "heavy-2");
  EXPECT_EQ(serve(5s), "");
  EXPECT_TRUE(line.empty());
}

// A connection handed out is charged ahead, before it comes back: a client
// whose first list still runs stands behind a newcomer with its next
// request, and the charge is set right when the connection comes back.
TEST_F(FairLineTest, AConnectionIsChargedWhenHandedOut) {
  const auto held = line.take_now(1, t0);
  wait(1, "long-2", 1ms);
  wait(2, "other", 2ms);
  EXPECT_EQ(serve(2s), "other");
  EXPECT_EQ(serve(2s), "long-2");
  line.release(held, t0 + 3s);
}

// A client holds at most its share: its further waiters are passed over
// (and may_take_now says no though connections are free) until one of its
// connections comes back.
TEST_F(FairLineTest, AClientHoldsAtMostItsShare) {
  const auto a1 = line.take_now(1, t0);
  ASSERT_TRUE(line.may_take_now(1, t0));
  const auto a2 = line.take_now(1, t0);
  EXPECT_EQ(line.held(1), 2u);
  EXPECT_FALSE(line.may_take_now(1, t0)) << "a third connection past the share";
  wait(1, "a3", 1ms);
  EXPECT_EQ(serve(1ms), "") << "nobody else waits, yet a3 may not be served";
  EXPECT_TRUE(line.may_take_now(2, t0 + 1ms)) << "another client is not held up by a3";
  line.release(a1, t0 + 10ms);
  EXPECT_EQ(serve(10ms), "a3");
  line.release(a2, t0 + 20ms);
}

// A crowd that came at once, each client with several requests: a request
// that comes seconds later waits behind the crowd's first requests only,
// not behind their further ones, though they came first. (On the wall
// clock as the line's time, it stood behind every one of them.)
TEST_F(FairLineTest, ALateRequestWaitsForOneTurnOfACrowdNotForItsQueue) {
  for (std::uint64_t k = 1; k <= 4; ++k)
    for (int i = 0; i < 3; ++i) wait(k, "crowd-" + std::to_string(k) + "-" + std::to_string(i), std::chrono::milliseconds(k));
  std::vector<ConnectionUse> uses;
  // Each crowd client's first request is served and holds its connection
  // for 200 ms.
  for (int i = 0; i < 4; ++i) {
    ConnectionUse u;
    EXPECT_EQ(serve(10ms, &u).substr(0, 6), "crowd-");
    uses.push_back(u);
  }
  for (auto& u : uses) line.release(u, t0 + 210ms);
  wait(9, "late", 3s);
  EXPECT_EQ(serve(3s), "late");
}

// The virtual time moves as waiters are served: a client that used more
// than others waits until they have used as much, and then they alternate.
TEST_F(FairLineTest, ClientsAlternateByTimeUsed) {
  line.release(line.take_now(1, t0), t0 + 100ms);  // 100 ms used
  for (int i = 0; i < 3; ++i) {
    wait(1, "a" + std::to_string(i), 1s + std::chrono::milliseconds(i));
    wait(2, "b" + std::to_string(i), 1s + std::chrono::milliseconds(i));
  }
  std::vector<std::string> order;
  for (int i = 0; i < 6; ++i) {
    ConnectionUse u;
    order.push_back(serve(2s, &u));
    line.release(u, t0 + 2s + 60ms);  // 60 ms each
  }
  // b0 starts level with where client 1's 100 ms left it; each of b's 60 ms
  // requests passes a's next until b has used as much.
  EXPECT_EQ(order, (std::vector<std::string>{"b0", "b1", "a0", "b2", "a1", "a2"}));
}

// A client that used less than those that came before it goes first; one
// served at the present virtual time moves on from it however little it
// used, so the virtual time moves and nobody a little ahead of it waits
// for ever behind newcomers.
TEST_F(FairLineTest, AClientThatUsedLessGoesFirstAndNoneStaysAtThePresent) {
  line.release(line.take_now(1, t0), t0 + 10ms);
  EXPECT_EQ(line.clients(), 1u) << "it owes 10 ms the others have not used";
  wait(2, "k2", 20ms);
  wait(3, "k3", 20ms);
  std::vector<ConnectionUse> uses(2);
  serve(20ms, &uses[0]);
  serve(20ms, &uses[1]);
  for (auto& u : uses) line.release(u, t0 + 70ms);  // 50 ms each
  wait(2, "k2-again", 100ms);
  wait(1, "back", 100ms + 1us);
  ConnectionUse u;
  EXPECT_EQ(serve(100ms, &u), "back") << "it used less than the client that came before it";
  wait(1, "back-again", 100ms + 2us);
  line.release(u, t0 + 100ms + 5us);  // next to nothing this time
  wait(4, "new", 100ms + 3us);
  EXPECT_EQ(serve(100ms), "new") << "a client served at the present stands past it";
  EXPECT_EQ(serve(100ms), "back-again");
  EXPECT_EQ(serve(100ms), "k2-again");
}

}  // namespace
}  // namespace davrel::pg::detail
