// The first-come count of bytes: who gets units when, and that every unit
// goes back however its holder ends.
#include "http/byte_semaphore.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace davrel::http {
namespace {

namespace asio = boost::asio;

// Starts a waiter that records its name once granted and keeps its units
// in `held`.
void wait_for(asio::io_context& io, ByteSemaphore& sem, std::size_t n, std::string name,
              std::vector<std::string>& order, std::vector<ByteSemaphore::Units>& held, bool behind = false) {
  asio::co_spawn(
      io,
      [&sem, n, name, &order, &held, behind]() -> asio::awaitable<void> {
        auto u = co_await sem.acquire(n, behind);
        if (!u) co_return;
        order.push_back(name);
        held.push_back(std::move(*u));
      },
      asio::detached);
}

TEST(ByteSemaphore, FirstComeFirstServedAndNobodyPasses) {
  asio::io_context io;
  auto sem = ByteSemaphore::create(100);
  auto first = sem->take(90);  // bytes that exist: taken at once
  std::vector<std::string> order;
  std::vector<ByteSemaphore::Units> held;
  wait_for(io, *sem, 50, "large", order, held);
  wait_for(io, *sem, 5, "small", order, held);  // would fit, but waits behind "large"
  wait_for(io, *sem, 0, "turn", order, held);   // a turn: waits too
  io.run_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(order.empty());
  EXPECT_EQ(sem->waiting(), 3u);

  first.set(40);  // gives back 50: "large" fits, then "small", then the turn
  io.restart();
  io.run_for(std::chrono::milliseconds(20));
  EXPECT_EQ(order, (std::vector<std::string>{"large", "small", "turn"}));
  EXPECT_EQ(sem->count(), 95u);

  // More than the limit: granted once the count is empty, and over it then.
  order.clear();
  wait_for(io, *sem, 150, "huge", order, held);
  io.restart();
  io.run_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(order.empty());
  first.reset();
  held.clear();
  io.restart();
  io.run_for(std::chrono::milliseconds(20));
  EXPECT_EQ(order, (std::vector<std::string>{"huge"}));
  EXPECT_EQ(sem->count(), 150u);
  held.clear();
  EXPECT_EQ(sem->count(), 0u);
}

// Waiters that asked to be served last are passed by every other, those
// that came after them too, and keep their own order.
TEST(ByteSemaphore, WaitersBehindArePassedByEveryOther) {
  asio::io_context io;
  auto sem = ByteSemaphore::create(100);
  auto holder = sem->take(100);
  std::vector<std::string> order;
  std::vector<ByteSemaphore::Units> held;
  wait_for(io, *sem, 40, "behind 1", order, held, true);
  wait_for(io, *sem, 40, "behind 2", order, held, true);
  wait_for(io, *sem, 40, "behind 3", order, held, true);
  wait_for(io, *sem, 50, "in turn 1", order, held);
  wait_for(io, *sem, 10, "in turn 2", order, held);
  io.run_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(order.empty());
  EXPECT_EQ(sem->waiting(), 5u);
  auto other = sem->none();
  EXPECT_FALSE(other.try_grow(1)) << "a waiter behind is a waiter still";

  holder.reset();  // room for "in turn" both, then one behind
  io.restart();
  io.run_for(std::chrono::milliseconds(20));
  EXPECT_EQ(order, (std::vector<std::string>{"in turn 1", "in turn 2", "behind 1"}));
  EXPECT_EQ(sem->count(), 100u);

  held.erase(held.begin());  // "in turn 1" is done: 50 back, room for one more
  io.restart();
  io.run_for(std::chrono::milliseconds(20));
  EXPECT_EQ(order.back(), "behind 2");
  EXPECT_EQ(sem->waiting(), 1u);
  held.clear();
  io.restart();
  io.run_for(std::chrono::milliseconds(20));
  EXPECT_EQ(order.back(), "behind 3");
  held.clear();
  EXPECT_EQ(sem->count(), 0u);
}

TEST(ByteSemaphore, TryGrowNeverPassesAWaiter) {
  asio::io_context io;
  auto sem = ByteSemaphore::create(100);
  auto holder = sem->take(60);
  std::vector<std::string> order;
  std::vector<ByteSemaphore::Units> held;
  wait_for(io, *sem, 50, "waiter", order, held);
  io.run_for(std::chrono::milliseconds(10));
  auto other = sem->none();
  EXPECT_FALSE(other.try_grow(10));  // 70 would fit, but someone waits
  holder.reset();
  io.restart();
  io.run_for(std::chrono::milliseconds(10));
  EXPECT_EQ(order, (std::vector<std::string>{"waiter"}));
  EXPECT_TRUE(other.try_grow(10));
  EXPECT_FALSE(other.try_grow(41));
}

// A wait cancelled from outside (the client went away) leaves the line, takes
// nothing, and lets the next waiter through; one destroyed with its coroutine
// does the same; units granted to a waiter whose wait lost a race go back.
TEST(ByteSemaphore, CancelledWaitsLeaveNothingBehind) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  auto sem = ByteSemaphore::create(100);
  auto holder = sem->take(100);
  bool gave_up = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer gone(io, std::chrono::milliseconds(10));
        auto r = co_await (sem->acquire(80) || gone.async_wait(asio::as_tuple(asio::use_awaitable)));
        gave_up = r.index() == 1;
      },
      asio::detached);
  std::vector<std::string> order;
  std::vector<ByteSemaphore::Units> held;
  wait_for(io, *sem, 10, "behind", order, held);
  io.run_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(gave_up);
  EXPECT_EQ(sem->waiting(), 1u);  // only "behind" is left

  holder.set(90);
  io.restart();
  io.run_for(std::chrono::milliseconds(10));
  EXPECT_EQ(order, (std::vector<std::string>{"behind"}));
  EXPECT_EQ(sem->count(), 100u);

  // A waiter whose coroutine is destroyed (its context stops) leaves too.
  {
    asio::io_context other;
    asio::co_spawn(other, [&]() -> asio::awaitable<void> { co_await sem->acquire(30); }, asio::detached);
    other.run_for(std::chrono::milliseconds(10));
    EXPECT_EQ(sem->waiting(), 1u);
  }
  EXPECT_EQ(sem->waiting(), 0u);
  held.clear();
  holder.reset();
  EXPECT_EQ(sem->count(), 0u);
}

}  // namespace
}  // namespace davrel::http
