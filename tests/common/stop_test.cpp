// The stop's bookkeeping: each watch's action runs once, on its executor,
// never after its watch is gone; the wait ends when the last watch goes.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <chrono>

#include "common/stop.hpp"

using davrel::Stopper;
namespace asio = boost::asio;

TEST(Stopper, ActionsRunOnceOnTheirExecutorAndNeverAfterTheirWatchIsGone) {
  asio::io_context io;
  auto stopper = Stopper::create();
  int early = 0, gone = 0, late = 0;

  auto a = stopper->watch(io.get_executor());
  a.on_stop([&] { ++early; });
  std::optional<Stopper::Watch> b = stopper->watch(io.get_executor());
  b->on_stop([&] { ++gone; });
  EXPECT_FALSE(a.stopping());

  stopper->stop();
  stopper->stop();  // only the first counts
  EXPECT_TRUE(a.stopping());
  EXPECT_EQ(early, 0);  // posted, not run on the caller's thread
  b.reset();            // its task ended before the action could run
  io.run();
  io.restart();
  EXPECT_EQ(early, 1);
  EXPECT_EQ(gone, 0);

  // A task that starts after the stop: its action runs as soon as the stop
  // reaches it, or at once when it sets the action later than that.
  auto c = stopper->watch(io.get_executor());
  io.run();
  io.restart();
  c.on_stop([&] { ++late; });
  EXPECT_EQ(late, 1);
  EXPECT_EQ(stopper->active(), 2u);
}

TEST(Stopper, DrainedWaitsForTheStopAndTheLastWatch) {
  asio::io_context io;
  auto stopper = Stopper::create();
  std::optional<Stopper::Watch> task = stopper->watch(io.get_executor());
  bool drained = false;
  asio::co_spawn(io, stopper->drained(), [&](std::exception_ptr) { drained = true; });

  io.run_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(drained);  // not stopping yet
  stopper->stop();
  io.run_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(drained);  // a task is still open
  task.reset();
  io.run_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(drained);
  EXPECT_EQ(stopper->active(), 0u);
}

TEST(Stopper, DrainedWithNothingOpenEndsWithTheStop) {
  asio::io_context io;
  auto stopper = Stopper::create();
  bool drained = false;
  asio::co_spawn(io, stopper->drained(), [&](std::exception_ptr) { drained = true; });
  io.run_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(drained);
  stopper->stop();
  io.run_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(drained);
}
