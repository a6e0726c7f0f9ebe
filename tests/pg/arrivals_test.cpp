// The bound on long answers read at once: who may read on, and that a
// waiter wakes when an answer ends, gives up at its deadline and leaves
// when cancelled.
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <thread>

#include "pg/arrivals.hpp"

namespace davrel::pg {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;
constexpr std::size_t MiB = 1 << 20;

TEST(Arrivals, PastTheLimitOnlyTheOldestReadsOn) {
  auto a = Arrivals::create(3 * MiB);
  Arrivals::Ticket first, second, third;
  EXPECT_TRUE(a->report(first, 2 * MiB));
  EXPECT_FALSE(a->report(second, 2 * MiB));  // 4 MiB in all, and it is not the oldest
  EXPECT_TRUE(a->report(first, 5 * MiB));    // the oldest always reads on
  EXPECT_EQ(a->bytes(), 7 * MiB);
  first.end();
  EXPECT_EQ(a->bytes(), 2 * MiB);
  EXPECT_TRUE(a->report(second, 3 * MiB));  // at the limit
  EXPECT_FALSE(a->report(third, 1 * MiB));
  second.end();
  EXPECT_TRUE(a->report(third, 1 * MiB));
  third.end();
  EXPECT_EQ(a->bytes(), 0u);
}

TEST(Arrivals, WhileWhatTheyBecomeIsOverItsBoundNoneReadsOn) {
  bool over = false;
  auto a = Arrivals::create(3 * MiB, [&over] { return over; });
  Arrivals::Ticket first, second;
  EXPECT_TRUE(a->report(first, 1 * MiB));
  EXPECT_TRUE(a->report(second, 1 * MiB));
  over = true;
  EXPECT_FALSE(a->report(first, 2 * MiB));  // the oldest too
  EXPECT_FALSE(a->report(second, 2 * MiB));
  over = false;
  EXPECT_TRUE(a->report(first, 2 * MiB));
  // The waiter looks again by itself: nothing ends to wake it.
  asio::io_context io;
  over = true;
  std::optional<bool> woke;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { woke = co_await a->wait(first, std::chrono::steady_clock::now() + 60s); },
      asio::detached);
  asio::steady_timer clear(io, 150ms);
  clear.async_wait([&](auto) { over = false; });
  io.run();
  EXPECT_EQ(woke, true);
}

TEST(Arrivals, AWaiterReadsOnWhenTheOldestEndsAndGivesUpAtItsDeadline) {
  asio::io_context io;
  auto a = Arrivals::create(MiB);
  Arrivals::Ticket first, second;
  a->report(first, 2 * MiB);
  ASSERT_FALSE(a->report(second, 2 * MiB));

  // Its deadline passes first.
  std::optional<bool> late;
  auto t0 = std::chrono::steady_clock::now();
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { late = co_await a->wait(second, t0 + 150ms); }, asio::detached);
  io.run();
  EXPECT_EQ(late, false);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 150ms);

  // The oldest ends from another thread: the waiter reads on at once.
  std::optional<bool> woke;
  io.restart();
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { woke = co_await a->wait(second, t0 + 60s); }, asio::detached);
  std::thread ender([&] {
    std::this_thread::sleep_for(20ms);
    first.end();
  });
  io.run();
  ender.join();
  EXPECT_EQ(woke, true);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
}

TEST(Arrivals, ACancelledWaitEndsAtOnce) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  auto a = Arrivals::create(MiB);
  Arrivals::Ticket first, second;
  a->report(first, 2 * MiB);
  ASSERT_FALSE(a->report(second, 2 * MiB));
  std::optional<std::size_t> which;
  auto t0 = std::chrono::steady_clock::now();
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer gone(io, 50ms);
        auto r = co_await (a->wait(second, t0 + 60s) || gone.async_wait(asio::use_awaitable));
        which = r.index();
      },
      asio::detached);
  io.run();
  EXPECT_EQ(which, 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

}  // namespace
}  // namespace davrel::pg
