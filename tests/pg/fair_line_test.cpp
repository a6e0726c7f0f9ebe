// The database pool's line on its own: clients served by the connection
// time they used lately, each at most its share at once.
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
  FairLine<W> line{/*per_client=*/2, /*memory=*/1s};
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
// before the heavy one's next, and then they alternate by time used.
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

// What a client holds now counts as use: a client holding a connection for
// seconds (a long list) is behind one holding none, even before it gives
// its connection back.
TEST_F(FairLineTest, ConnectionsHeldNowCountAsUse) {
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

// Use fades by half each `memory`: 200 ms of use puts a client behind one
// holding a connection for 100 ms now, but not behind one holding it for
// 500 ms once that use has faded; and a client with nothing held, waiting
// or remembered is forgotten.
TEST_F(FairLineTest, OldUseFadesAndIdleClientsAreForgotten) {
  const auto a = line.take_now(1, t0);
  line.release(a, t0 + 200ms);
  const auto held = line.take_now(2, t0 + 1s);
  wait(1, "one", 1s);
  wait(2, "two", 1s);
  EXPECT_EQ(line.peek(t0 + 1100ms)->name, "two");
  EXPECT_EQ(line.peek(t0 + 1500ms)->name, "one");
  EXPECT_EQ(serve(1500ms), "one");
  EXPECT_EQ(serve(1500ms), "two");
  EXPECT_EQ(line.clients(), 2u);
  // A client that used nothing worth remembering is forgotten at once.
  const auto c = line.take_now(3, t0 + 2s);
  EXPECT_EQ(line.clients(), 3u);
  line.release(c, t0 + 2s);
  EXPECT_EQ(line.clients(), 2u);
  line.release(held, t0 + 3s);
}

// Busy clients (past a quarter of a second of use lately) are served in
// the order their requests came, however much more one used: a long hold
// never starves its client behind the other busy ones.
TEST_F(FairLineTest, BusyClientsAreServedInArrivalOrder) {
  line.release(line.take_now(1, t0), t0 + 10s);  // ten seconds of use
  line.release(line.take_now(2, t0 + 9s), t0 + 10s);  // one second
  wait(1, "ten", 10s);
  wait(2, "one", 10s + 1ms);
  wait(3, "light", 10s + 2ms);
  EXPECT_EQ(serve(10s + 5ms), "light");
  EXPECT_EQ(serve(10s + 5ms), "ten");
  EXPECT_EQ(serve(10s + 5ms), "one");
}

// Among light clients a few milliseconds of use do not reorder the line
// for long: a client that used 40 ms is passed over only by requests that
// came within about 40 ms after its own, not by every newcomer while its
// use fades (which starved requests of many similar clients for seconds).
TEST_F(FairLineTest, LightClientsArePassedOverOnlyByTheirUse) {
  line.release(line.take_now(1, t0), t0 + 40ms);
  wait(1, "used", 40ms);
  wait(2, "soon-after", 50ms);
  wait(3, "later", 200ms);
  wait(4, "much-later", 300ms);
  EXPECT_EQ(serve(300ms), "soon-after");
  EXPECT_EQ(serve(300ms), "used");
  EXPECT_EQ(serve(300ms), "later");
  EXPECT_EQ(serve(300ms), "much-later");
}

}  // namespace
}  // namespace davrel::pg::detail
