// The instance's fan-out against the real NATS server.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/uuid.hpp"
#include "domains/realtime/state/fanout.hpp"
#include "domains/realtime/state/sequencer.hpp"
#include "support/app/harness.hpp"

namespace davrel::realtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct Counter : Listener {
  std::atomic<int> frames{0};
  void deliver(const Frame&) override { ++frames; }
};

// Runs `io` until `f` is ready, in slices (a reading coroutine keeps the
// context busy), for at most 5 s: whether it became ready.
template <class F>
bool run_until_ready(asio::io_context& io, F& f) {
  for (int i = 0; i < 500 && f.wait_for(0s) != std::future_status::ready; ++i) {
    io.restart();
    io.run_for(10ms);
  }
  return f.wait_for(0s) == std::future_status::ready;
}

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
  auto wait = [&](auto& f) { return run_until_ready(io, f); };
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

// Listeners leave a pattern in any order; the listener that takes a removed
// one's place in the list is still found and removed by its own
// registration, and each event reaches exactly the listeners registered
// when it is handed out. The last removal ends the NATS subscription.
TEST(Fanout, ListenersComeAndGoInAnyOrder) {
  auto nc = nats::Client::connect(test::required_env("DAVREL_TEST_NATS_URL"));
  ASSERT_TRUE(nc) << nc.error().message;
  asio::io_context io;
  auto fan = Fanout::create();
  const std::string subject = "fanout.test." + Uuid::random_v4().to_string();
  auto wait = [&](auto& f) { return run_until_ready(io, f); };
  std::vector<std::shared_ptr<Counter>> counters;
  std::vector<Registration> regs;
  for (int i = 0; i < 4; ++i) {
    counters.push_back(std::make_shared<Counter>());
    auto added = asio::co_spawn(io, fan.add(*nc, subject, counters.back()), asio::use_future);
    ASSERT_TRUE(wait(added));
    regs.push_back(added.get());
  }
  auto flushed = asio::co_spawn(io, nc->flush(), asio::use_future);
  ASSERT_TRUE(wait(flushed));
  ASSERT_TRUE(flushed.get());
  // Publishes one event and runs until `total` frames were handed out in
  // all (or a while, when fewer are expected).
  auto publish = [&](int total) {
    ASSERT_TRUE(nc->publish(subject, "e"));
    const auto end = std::chrono::steady_clock::now() + 3s;
    auto sum = [&] {
      int n = 0;
      for (auto& c : counters) n += c->frames;
      return n;
    };
    while (std::chrono::steady_clock::now() < end && sum() < total) {
      io.restart();
      io.run_for(10ms);
    }
    io.restart();
    io.run_for(100ms);  // anything more that would come
  };
  auto frames = [&] {
    std::vector<int> v;
    for (auto& c : counters) v.push_back(c->frames);
    return v;
  };
  publish(4);
  EXPECT_EQ(frames(), (std::vector<int>{1, 1, 1, 1}));
  fan.remove(regs[0]);  // the last one takes its place
  fan.remove(regs[3]);  // the one that moved
  fan.remove(regs[3]);  // again: ignored
  publish(6);
  EXPECT_EQ(frames(), (std::vector<int>{1, 2, 2, 1}));
  fan.remove(regs[1]);
  publish(7);
  EXPECT_EQ(frames(), (std::vector<int>{1, 2, 3, 1}));
  EXPECT_EQ(fan.subscriptions(), 1u);
  fan.remove(regs[2]);
  EXPECT_EQ(fan.subscriptions(), 0u);
}

// Records what it is handed, in order.
struct Recorder : Listener {
  std::mutex mu;
  std::vector<std::string> frames;
  void deliver(const Frame& f) override {
    std::lock_guard lk(mu);
    frames.emplace_back(f->payload());
  }
  std::vector<std::string> got() {
    std::lock_guard lk(mu);
    return frames;
  }
};

// The bound on events waiting for order is the instance's, not each
// subscription's: when one subscription holds as many as the bound allows
// and another's event must wait too, the event that has waited longest (the
// first subscription's) is handed out at once, before the second
// subscription's next event; it does not wait out its hold.
TEST(Fanout, EventsWaitingForOrderAreBoundedForTheInstance) {
  auto nc = nats::Client::connect(test::required_env("DAVREL_TEST_NATS_URL"));
  ASSERT_TRUE(nc) << nc.error().message;
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  auto fan = Fanout::create();
  struct Stop {
    Fanout& fan;
    asio::executor_work_guard<asio::io_context::executor_type>& work;
    asio::io_context& io;
    std::thread& runner;
    ~Stop() {
      fan.close_all();
      work.reset();
      io.stop();
      runner.join();
    }
  } stop{fan, work, io, runner};
  const std::string base = "fanout.test." + Uuid::random_v4().to_string();
  auto first = std::make_shared<Recorder>(), second = std::make_shared<Recorder>();
  for (auto& [subject, listener] : {std::pair{base + ".one", first}, std::pair{base + ".two", second}}) {
    auto added = asio::co_spawn(io, fan.add(*nc, subject, listener), asio::use_future);
    ASSERT_EQ(added.wait_for(10s), std::future_status::ready);
    added.get();
  }
  auto flushed = asio::co_spawn(io, nc->flush(), asio::use_future);
  ASSERT_EQ(flushed.wait_for(10s), std::future_status::ready);
  ASSERT_TRUE(flushed.get());
  auto until = [](auto done) {
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(5ms))
      if (done()) return true;
    return false;
  };

  // As many waiting events as the bound allows, on the first subscription:
  // third versions of messages whose second ones are missing (made just
  // before them, so after the subscription: they may still come). An event
  // without order after them shows that they have all been taken in.
  const std::size_t bound = Sequencer::Limits{}.max_held;
  for (std::size_t i = 0; i < bound; ++i)
    ASSERT_TRUE(nc->publish(base + ".one", "k" + std::to_string(i), order_headers({"k" + std::to_string(i), 3, 0ms})));
  ASSERT_TRUE(nc->publish(base + ".one", "taken in"));
  ASSERT_TRUE(until([&] { return !first->got().empty(); })) << "nothing reached the first subscription";
  EXPECT_EQ(first->got(), std::vector<std::string>{"taken in"});

  // One more waits, on the second subscription; then an event that need
  // not wait.
  ASSERT_TRUE(nc->publish(base + ".two", "z3", order_headers({"z", 3, 0ms})));
  ASSERT_TRUE(nc->publish(base + ".two", "y1", order_headers({"y", 1, 0ms})));
  ASSERT_TRUE(until([&] { return !second->got().empty(); })) << "nothing reached the second subscription";
  EXPECT_EQ(second->got(), std::vector<std::string>{"y1"});
  EXPECT_EQ(first->got(), (std::vector<std::string>{"taken in", "k0"}))
      << "the longest waiting event still waited when the instance's bound was passed";
}

}  // namespace
}  // namespace davrel::realtime
