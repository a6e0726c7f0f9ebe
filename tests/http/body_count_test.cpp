// The server-wide count of request bodies: room at once or not at all, and
// one body first in line so that a crowd that fills the count cannot shut
// every upload out.
#include "http/body_count.hpp"

#include <gtest/gtest.h>

namespace davrel::http {
namespace {

TEST(BodyCount, OnlyABodyAlreadyBeingReadTakesTheFirstPlaceAndItIsHeldUntilItSettles) {
  auto count = BodyCount::create(100);
  auto a = count->none(), b = count->none(), c = count->none();
  ASSERT_TRUE(a.try_grow(50));
  ASSERT_TRUE(b.try_grow(50));

  // A body holding nothing yet is refused when it does not fit, first place
  // or not: it has not started.
  EXPECT_FALSE(c.try_grow(10));
  // The first body being read that finds no room takes the place, and with
  // it every piece it asks for; the next is refused.
  EXPECT_TRUE(b.try_grow(30));
  EXPECT_TRUE(b.try_grow(20));
  EXPECT_FALSE(a.try_grow(10));
  EXPECT_EQ(count->count(), 150u);

  // Read: it holds its bytes and gives the place up; a body that asked
  // while it was taken is not owed it, but may take it now it is free.
  b.settle(80);
  EXPECT_EQ(count->count(), 130u);
  EXPECT_TRUE(a.try_grow(10));
  EXPECT_EQ(count->count(), 140u);

  // Moving the units moves the place; once they go, it is free again.
  BodyCount::Units moved = std::move(a);
  EXPECT_TRUE(moved.try_grow(5));
  moved = count->none();
  EXPECT_EQ(count->count(), 80u);
  ASSERT_TRUE(c.try_grow(15));
  EXPECT_TRUE(c.try_grow(10));
  EXPECT_EQ(count->count(), 105u);
  c.reset();
  b.reset();
  EXPECT_EQ(count->count(), 0u);
}

// One client's bodies hold at most its share of the count, so its queued
// uploads leave room for others; only a client within its share may take
// the first place in line, which then reads its body whole past the share.
TEST(BodyCount, AClientHoldsAtMostItsShareAndOnlyAClientWithinItMayBeFirstInLine) {
  auto count = BodyCount::create(100, 40);
  auto a1 = count->none("a"), a2 = count->none("a"), a3 = count->none("a");
  ASSERT_TRUE(a1.try_grow(20));
  ASSERT_TRUE(a2.try_grow(20));
  EXPECT_FALSE(a3.try_grow(10)) << "past its client's share";
  EXPECT_FALSE(a1.try_grow(1));
  EXPECT_EQ(count->count_of("a"), 40u);

  auto b1 = count->none("b"), b2 = count->none("b"), c1 = count->none("c");
  ASSERT_TRUE(b1.try_grow(30));
  ASSERT_TRUE(c1.try_grow(30));
  EXPECT_EQ(count->count(), 100u);
  // The count is full: "a" is at its share and may not take the place; "b"
  // within its share takes it and reads on past both bounds.
  EXPECT_FALSE(a1.try_grow(5));
  EXPECT_FALSE(b2.try_grow(5)) << "a body holding nothing never takes the place";
  EXPECT_TRUE(b1.try_grow(10));
  EXPECT_TRUE(b1.try_grow(20));
  EXPECT_EQ(count->count_of("b"), 60u);
  EXPECT_FALSE(c1.try_grow(5)) << "the place is taken";

  b1.settle(60);  // read: it leaves the line
  c1.reset();
  a1.reset();
  EXPECT_EQ(count->count_of("a"), 20u);
  EXPECT_TRUE(a3.try_grow(20)) << "within its share again, and the count has room";
  EXPECT_FALSE(b2.try_grow(5)) << "past its share";
  a2.reset();
  a3.reset();
  b1.reset();
  EXPECT_EQ(count->count(), 0u);
  EXPECT_EQ(count->count_of("a") + count->count_of("b") + count->count_of("c"), 0u);
}

// A share of the whole count or more is no share: one client's bodies then
// take the count as everyone's did before, first place included.
TEST(BodyCount, AShareOfTheWholeCountBoundsNothingMore) {
  auto count = BodyCount::create(100, 100);
  auto a = count->none("a"), b = count->none("a");
  ASSERT_TRUE(a.try_grow(50));
  ASSERT_TRUE(b.try_grow(50));
  EXPECT_TRUE(b.try_grow(30)) << "first in line";
  EXPECT_FALSE(a.try_grow(1));
}

}  // namespace
}  // namespace davrel::http
