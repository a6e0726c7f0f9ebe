// Waking writers: the sockets one event reaches on one worker are woken by
// one posted handler, although each socket runs on an executor of its own
// (it carries the socket's client slot); and a writer that took frames
// lately is woken for the next ones no sooner than its pace.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

#include "common/client_executor.hpp"
#include "domains/realtime/state/outbox.hpp"

namespace davrel::realtime {
namespace {

namespace asio = boost::asio;

TEST(WakeBatch, TheWritersOfOneWorkerAreWokenByOnePost) {
  asio::io_context io;
  std::deque<ClientSlot::Lease> slots;
  std::vector<std::shared_ptr<Outbox>> boxes;
  int woken = 0;
  for (int i = 0; i < 3; ++i) {
    auto& slot = slots.emplace_back();
    slot.get()->client = 100 + i;
    auto box = std::make_shared<Outbox>(with_slot(io.get_executor(), slot.get()), OutboxLimits{});
    box->on_ready([&] { ++woken; });
    std::vector<Frame> none;
    box->take(none, 1 << 16, 16);  // the writer found nothing: it waits for a wake
    boxes.push_back(std::move(box));
  }
  {
    WakeBatch batch;
    for (auto& b : boxes) ASSERT_TRUE(b->push("event"));
  }
  EXPECT_EQ(io.run(), 1u) << "one handler for the worker, not one per socket";
  EXPECT_EQ(woken, 3);
}

// A writer as the socket's: on each wake-up it takes all that waits, and
// notes when and how much.
struct Writer {
  std::shared_ptr<Outbox> box;
  std::vector<std::size_t> takes;  // frames taken at each wake-up
  std::vector<std::chrono::steady_clock::time_point> at;

  Writer(asio::io_context& io, OutboxLimits limits) : box(std::make_shared<Outbox>(io.get_executor(), limits)) {
    box->on_ready([this] { drain(); });
    std::vector<Frame> none;
    box->take(none, 1 << 16, 16);  // idle, as a socket's writer starts
  }
  void drain() {
    std::vector<Frame> got;
    while (box->take(got, 1 << 16, 16).frames > 0) {
    }
    takes.push_back(got.size());
    at.push_back(std::chrono::steady_clock::now());
  }
};

// Runs `io` until `w` has been woken `n` times (or a second has passed).
void run_until(asio::io_context& io, const Writer& w, std::size_t n) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  io.restart();
  while (w.takes.size() < n && std::chrono::steady_clock::now() < until) io.run_one_for(std::chrono::milliseconds(10));
}

TEST(Pacer, FramesArrivingSoonAfterATakeLeaveTogetherAtThePace) {
  using namespace std::chrono;
  asio::io_context io;
  Writer w(io, OutboxLimits{.pace = milliseconds(40)});
  ASSERT_TRUE(w.box->push("a"));
  run_until(io, w, 1);
  ASSERT_EQ(w.takes, (std::vector<std::size_t>{1})) << "the first frame of an idle writer leaves at once";
  // Three more, each soon after the take: one wake-up takes them all, the
  // pace after the first take.
  for (const char* f : {"b", "c", "d"}) {
    ASSERT_TRUE(w.box->push(f));
    io.restart();
    io.poll();
  }
  EXPECT_EQ(w.takes.size(), 1u) << "woken again before the pace";
  run_until(io, w, 2);
  ASSERT_EQ(w.takes, (std::vector<std::size_t>{1, 3}));
  EXPECT_GE(w.at[1] - w.at[0], milliseconds(39));
  // Once the pace has passed since the last take, a frame leaves at once.
  std::this_thread::sleep_for(milliseconds(50));
  const auto pushed = steady_clock::now();
  ASSERT_TRUE(w.box->push("e"));
  io.restart();
  io.poll();
  ASSERT_EQ(w.takes, (std::vector<std::size_t>{1, 3, 1}));
  EXPECT_LT(w.at[2] - pushed, milliseconds(20));
}

TEST(Pacer, EveryDeferredWriterOfAWorkerIsWokenOnceAfterThePace) {
  using namespace std::chrono;
  asio::io_context io;
  std::vector<std::unique_ptr<Writer>> ws;
  for (int i = 0; i < 300; ++i) {  // more than one turn of wake-ups
    ws.push_back(std::make_unique<Writer>(io, OutboxLimits{.pace = milliseconds(30)}));
    ASSERT_TRUE(ws.back()->box->push("a"));
  }
  io.run();
  {
    WakeBatch batch;
    for (auto& w : ws) ASSERT_TRUE(w->box->push("b"));
  }
  const auto start = steady_clock::now();
  io.restart();
  io.run();
  EXPECT_GE(steady_clock::now() - start, milliseconds(25)) << "woken before the pace";
  for (auto& w : ws) {
    ASSERT_EQ(w->takes, (std::vector<std::size_t>{1, 1}));
  }
}

}  // namespace
}  // namespace davrel::realtime
