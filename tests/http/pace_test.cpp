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

}  // namespace
}  // namespace davrel::http
