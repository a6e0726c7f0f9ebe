// The share of the count of answers being built that a list takes before it
// starts: with nothing known of the sizes, once four answers are known,
// after a large one, while a long one is still arriving, and once what was
// known is older than the window.
#include "http/build_share.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace davrel::http {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kLimit = 64 << 20;
constexpr std::size_t kSmall = 2 * 1000;

TEST(BuildShare, AQuarterUntilFourAnswersAreKnownThenTheLargestOfTheWindow) {
  const auto builds = ByteSemaphore::create(kLimit);
  BuildShare share;
  const BuildShare::Clock::time_point t0{1000h};

  // Nothing built yet: a burst of large lists must not start 64 at once,
  // and one short page that ends first does not change that.
  EXPECT_EQ(share.get(*builds, t0), kLimit / 4);
  share.note(kSmall, t0);
  EXPECT_EQ(share.get(*builds, t0), kLimit / 4);
  share.note(kSmall, t0);
  share.note(kSmall, t0);
  EXPECT_EQ(share.get(*builds, t0), kLimit / 4);

  // Four answers known, all small: a 256th, so 256 small lists build side
  // by side.
  share.note(kSmall, t0);
  EXPECT_EQ(share.get(*builds, t0 + 1s), kLimit / 256);

  // A large one sets the share for the window; smaller ones do not lower it.
  constexpr auto w = BuildShare::kWindow;
  const auto t1 = t0 + 2s;
  share.note(2 * (8 << 20), t1);
  share.note(kSmall, t1 + 1s);
  EXPECT_EQ(share.get(*builds, t1 + 1s), std::size_t{16} << 20);
  EXPECT_EQ(share.get(*builds, t1 + w - 1ms), std::size_t{16} << 20);

  // Never more than the whole count.
  const auto t2 = t1 + 2s;
  share.note(2 * kLimit, t2);
  EXPECT_EQ(share.get(*builds, t2 + 1s), kLimit);

  // A window after the last large one nothing is known again.
  EXPECT_EQ(share.get(*builds, t2 + w), kLimit / 4);
  for (int i = 0; i < BuildShare::kKnownAfter; ++i) share.note(kSmall, t2 + w + 1s);
  EXPECT_EQ(share.get(*builds, t2 + w + 1s), kLimit / 256);
}

TEST(BuildShare, AnAnswerStillArrivingRaisesTheShareWithoutMakingSizesKnown) {
  const auto builds = ByteSemaphore::create(kLimit);
  BuildShare share;
  const BuildShare::Clock::time_point t0{1000h};
  for (int i = 0; i < BuildShare::kKnownAfter; ++i) share.note(kSmall, t0);
  ASSERT_EQ(share.get(*builds, t0), kLimit / 256);

  // Small lists are being built when rows of a long one start to arrive:
  // the builds that start next take its measure so far.
  share.grow(2 * (3 << 20), t0 + 1s);
  EXPECT_EQ(share.get(*builds, t0 + 1s), std::size_t{6} << 20);
  share.grow(2 * (2 << 20), t0 + 1s);  // another, shorter one: no lower
  EXPECT_EQ(share.get(*builds, t0 + 1s), std::size_t{6} << 20);

  // From a quiet start, growth alone does not count as answers built.
  BuildShare fresh;
  fresh.grow(2 * (1 << 20), t0);
  EXPECT_EQ(fresh.get(*builds, t0), kLimit / 4);
  fresh.grow(2 * (20 << 20), t0);
  EXPECT_EQ(fresh.get(*builds, t0), std::size_t{40} << 20);
}

}  // namespace
}  // namespace davrel::http
