// The instance's fan-out against the real NATS server.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <future>

#include "common/uuid.hpp"
#include "domains/realtime/state/fanout.hpp"
#include "support/app/harness.hpp"

namespace davrel::realtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct Counter : Listener {
  std::atomic<int> frames{0};
  void deliver(const Frame&) override { ++frames; }
};

// Closing the fan-out (as at shutdown) ends its subscriptions at once:
// nothing published afterwards reaches a listener, so the workers that ran
// the reading coroutines may go away without a NATS thread still handing
// them messages.
TEST(Fanout, NothingIsDeliveredAfterCloseAll) {
  auto nc = nats::Client::connect(test::required_env("DAVREL_TEST_NATS_URL"));
  ASSERT_TRUE(nc) << nc.error().message;
  asio::io_context io;
  auto fan = Fanout::create();
  auto counter = std::make_shared<Counter>();
  const std::string subject = "fanout.test." + Uuid::random_v4().to_string();
  // The reading coroutine keeps the context busy: run it in slices.
  auto wait = [&](auto& f) {
    for (int i = 0; i < 500 && f.wait_for(0s) != std::future_status::ready; ++i) {
      io.restart();
      io.run_for(10ms);
    }
    return f.wait_for(0s) == std::future_status::ready;
  };
  auto added = asio::co_spawn(io, fan.add(*nc, subject, counter), asio::use_future);
  ASSERT_TRUE(wait(added));
  added.get();
  ASSERT_EQ(fan.subscriptions(), 1u);
  auto flushed = asio::co_spawn(io, nc->flush(), asio::use_future);
  ASSERT_TRUE(wait(flushed));
  ASSERT_TRUE(flushed.get());

  auto run_for = [&](std::chrono::milliseconds d, int until_frames) {
    const auto end = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < end && counter->frames < until_frames) {
      io.restart();
      io.run_for(10ms);
    }
  };
  ASSERT_TRUE(nc->publish(subject, "one"));
  run_for(5s, 1);
  EXPECT_EQ(counter->frames, 1);

  fan.close_all();
  EXPECT_EQ(fan.subscriptions(), 0u);
  ASSERT_TRUE(nc->publish(subject, "two"));
  run_for(300ms, 2);
  EXPECT_EQ(counter->frames, 1);
}

}  // namespace
}  // namespace davrel::realtime
