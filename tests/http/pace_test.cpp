// How a connection judges its own client's pace, with a clock of the test's.
#include "http/pace.hpp"

#include <gtest/gtest.h>

namespace davrel::http {
namespace {

using namespace std::chrono_literals;
using Clock = Pace::Clock;

TEST(Pace, OnlyAWholeWindowOwedBelowTheRateCloses) {
  Pace pace({.window = 10s, .min_rate = 1000});
  const Clock::time_point t0{};
  // Owing nothing: never judged, whatever the time.
  EXPECT_TRUE(pace.look(t0 + 1h, 0));

  pace.owe(t0, 500);
  EXPECT_TRUE(pace.look(t0 + 5s, 500));   // half a window: not judged yet
  EXPECT_TRUE(pace.look(t0 + 10s, 10'500));  // exactly the rate
  // The next window: 9,999 bytes in 10 s is too little.
  EXPECT_FALSE(pace.look(t0 + 20s, 20'499));

  // Owing again after settling starts a new window.
  pace.settle();
  pace.owe(t0 + 100s, 30'000);
  EXPECT_TRUE(pace.look(t0 + 109s, 30'000));
  EXPECT_FALSE(pace.look(t0 + 110s, 30'000));
}

// Bytes taken before the debt began are not credited to it, and a burst
// at the end of a window counts for that window only.
TEST(Pace, EachWindowIsJudgedOnItsOwnBytes) {
  Pace pace({.window = 2s, .min_rate = 100});
  const Clock::time_point t0{};
  pace.owe(t0, 1'000'000);
  EXPECT_FALSE(pace.look(t0 + 2s, 1'000'100));  // 100 bytes in 2 s: half the rate
  pace.settle();
  pace.owe(t0, 0);
  EXPECT_TRUE(pace.look(t0 + 2s, 5'000));
  EXPECT_FALSE(pace.look(t0 + 4s, 5'100));
}

// The rate the spool judges by is the same measurement's: from the start
// of the debt, or from when spooling began, over the whole time since (the
// windows of the rule do not restart it), with the bytes not seen yet.
TEST(Pace, TheRateIsMeasuredFromItsStartWholeWindowsAcross) {
  Pace pace({.window = 2s, .min_rate = 100});
  const Clock::time_point t0{};
  pace.owe(t0, 1000);
  EXPECT_EQ(pace.took(1000), 0u);
  EXPECT_EQ(pace.rate(t0 + 4s, 5000, 0), 1000u);
  EXPECT_TRUE(pace.look(t0 + 2s, 3000));  // a window judged: the rate goes on
  EXPECT_EQ(pace.rate(t0 + 4s, 9000, 0), 2000u);
  EXPECT_EQ(pace.rate(t0 + 4s, 9000, 4000), 3000u);
  pace.measure_from(t0 + 4s, 9000);  // the connection begins to spool
  EXPECT_EQ(pace.took(9000), 0u);
  EXPECT_EQ(pace.rate(t0 + 6s, 9500, 0), 250u);
  EXPECT_EQ(pace.rate(t0 + 4s, 9500, 0), 0u) << "no time measured yet";
}

}  // namespace
}  // namespace davrel::http
