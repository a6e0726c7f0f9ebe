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

}  // namespace
}  // namespace davrel::http
