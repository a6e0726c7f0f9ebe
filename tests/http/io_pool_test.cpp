// Tearing down the worker pool while coroutines are still suspended on it.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sched.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include "common/cpus.hpp"
#include "http/server.hpp"

namespace davrel::http {
namespace {

namespace asio = boost::asio;

// A frame suspended on the second worker owns a socket registered with the
// first one, as a pooled database connection that moved between workers
// does. Destroying the first context before the second one's frames are
// gone made the socket's destructor reach a freed service (the address
// sanitizer reports it; a plain build may corrupt the heap).
TEST(IoPool, FramesAreDestroyedBeforeAnyContext) {
  auto pool = std::make_unique<IoPool>(2);
  auto first = pool->next();
  auto second = pool->next();
  std::promise<void> suspended;
  asio::co_spawn(
      second,
      [first, &suspended]() -> asio::awaitable<void> {
        asio::ip::tcp::socket held(first);
        held.open(asio::ip::tcp::v4());
        asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
        suspended.set_value();
        co_await forever.async_wait(asio::use_awaitable);
      },
      asio::detached);
  suspended.get_future().wait();
  pool.reset();
  SUCCEED();  // the check is the sanitizer's (and the heap's) silence
}

// A frame suspended on a worker owns a timer of another io_context (a
// harness's, a client's). shut_down() destroys the frame, and so the timer,
// while that context still exists, and the pool can go later.
TEST(IoPool, ShutDownDestroysSuspendedFramesAndKeepsTheContexts) {
  auto outside = std::make_unique<asio::io_context>();
  auto pool = std::make_unique<IoPool>(1);
  auto alive = std::make_shared<int>(0);
  std::promise<void> suspended;
  asio::co_spawn(
      pool->next(),
      [&outside, &suspended, held = alive]() -> asio::awaitable<void> {
        asio::steady_timer theirs(*outside, asio::steady_timer::time_point::max());
        asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
        suspended.set_value();
        co_await forever.async_wait(asio::use_awaitable);
      },
      asio::detached);
  suspended.get_future().wait();
  EXPECT_EQ(alive.use_count(), 2);
  pool->shut_down();
  EXPECT_EQ(alive.use_count(), 1);
  pool->shut_down();  // a second call is harmless
  outside.reset();
  pool.reset();
}

// Pinned to fewer CPUs than the machine has, the worker pool starts one
// worker per CPU of the set, not per core of the machine.
TEST(IoPool, WorkerCountFollowsTheAffinityMask) {
  cpu_set_t before;
  ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
  if (CPU_COUNT(&before) < 2) GTEST_SKIP() << "needs two CPUs to pin to one";
  int first = -1;
  for (int i = 0; i < CPU_SETSIZE && first < 0; ++i)
    if (CPU_ISSET(i, &before)) first = i;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  // Affinity is per thread: pin a thread of our own and build the pool there.
  std::size_t pinned = 0, workers = 0;
  std::thread t([&] {
    if (sched_setaffinity(0, sizeof one, &one) != 0) return;
    pinned = cpus::usable();
    IoPool pool;
    workers = pool.size();
  });
  t.join();
  EXPECT_EQ(pinned, 1u);
  EXPECT_EQ(workers, 1u);
  const std::size_t all = cpus::usable();
  EXPECT_LE(all, static_cast<std::size_t>(CPU_COUNT(&before)));
  EXPECT_GE(all, 1u);
}

}  // namespace
}  // namespace davrel::http
