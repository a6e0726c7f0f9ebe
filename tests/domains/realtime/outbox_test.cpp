// Waking writers: the sockets one event reaches on one worker are woken by
// one posted handler, although each socket runs on an executor of its own
// (it carries the socket's client slot); and a writer that took frames
// lately is woken for the next ones no sooner than its pace, which grows
// while frames keep coming sooner.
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
    while (box->take(got, 1 << 16, 1 << 16).frames > 0) {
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
  Writer w(io, OutboxLimits{.pace = milliseconds(40), .max_pace = milliseconds(40)});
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

// Pushes a frame every `gap` for `span`, running `io` in between.
void stream(asio::io_context& io, Writer& w, std::chrono::milliseconds gap, std::chrono::milliseconds span) {
  const auto until = std::chrono::steady_clock::now() + span;
  auto next = std::chrono::steady_clock::now();
  while (next < until) {
    ASSERT_TRUE(w.box->push("p"));
    next += gap;
    io.restart();
    io.run_until(next);  // returns early when nothing is to run
    std::this_thread::sleep_until(next);
  }
}

// A writer paced from 10 up to 40 ms, fed a frame every `gap` for `span`.
std::unique_ptr<Writer> streamed(asio::io_context& io, std::chrono::milliseconds gap, std::chrono::milliseconds span) {
  using std::chrono::milliseconds;
  auto w = std::make_unique<Writer>(io, OutboxLimits{.pace = milliseconds(10), .max_pace = milliseconds(40)});
  stream(io, *w, gap, span);
  return w;
}

// A dense stream's writes come further apart with each deferral, up to the
// most pace; once frames come sparse again the least pace holds.
TEST(Pacer, ADenseStreamIsWrittenAtTheMostPaceAndASparseOneAtOnce) {
  using namespace std::chrono;
  asio::io_context io;
  auto wp = streamed(io, milliseconds(2), milliseconds(300));
  Writer& w = *wp;
  ASSERT_GE(w.takes.size(), 5u);
  // Skip the first takes (the pace growing): then one write per 40 ms.
  for (std::size_t i = 4; i < w.at.size(); ++i)
    EXPECT_GE(w.at[i] - w.at[i - 1], milliseconds(38)) << "take " << i << " came before the most pace";
  EXPECT_LT(w.takes.size(), 300u / 20) << "a write per frame or per least pace";
  // Quiet for longer than the most pace: the next frame leaves at once, and
  // one soon after it waits the least pace only.
  io.restart();
  io.run();  // the last deferred take
  std::this_thread::sleep_for(milliseconds(100));
  const std::size_t before = w.takes.size();
  const auto pushed = steady_clock::now();
  ASSERT_TRUE(w.box->push("a"));
  io.restart();
  io.poll();
  ASSERT_EQ(w.takes.size(), before + 1) << "a sparse frame waited";
  ASSERT_TRUE(w.box->push("b"));
  run_until(io, w, before + 2);
  ASSERT_EQ(w.takes.size(), before + 2);
  EXPECT_GE(w.at.back() - pushed, milliseconds(9));
  EXPECT_LT(w.at.back() - pushed, milliseconds(35)) << "held to the pace of the dense stream before";
}

// A stream a little faster than the least pace (one frame per wait) keeps
// it: its own deferrals must not make it look dense and hold it back longer.
TEST(Pacer, AStreamOfOneFrameAWaitKeepsTheLeastPace) {
  using namespace std::chrono;
  asio::io_context io;
  auto w = streamed(io, milliseconds(8), milliseconds(400));
  // One write per 8–10 ms (about 40); at the most pace it would be about 10.
  EXPECT_GT(w->takes.size(), 400u / 20) << "held back to a longer pace";
}

// A socket whose client has just sent something is woken at the least pace,
// although its stream is dense: the answer it waits for is not held back.
TEST(Pacer, AHurriedWriterIsWokenAtTheLeastPace) {
  using namespace std::chrono;
  asio::io_context io;
  Writer w(io, OutboxLimits{.pace = milliseconds(10), .max_pace = milliseconds(80)});
  stream(io, w, milliseconds(2), milliseconds(200));  // its pace is now 80 ms
  run_until(io, w, w.takes.size() + 1);
  const std::size_t before = w.takes.size();
  const auto taken = w.at.back();
  ASSERT_TRUE(w.box->push("answer"));  // deferred 80 ms
  w.box->hurry();
  run_until(io, w, before + 1);
  ASSERT_EQ(w.takes.size(), before + 1);
  EXPECT_LT(w.at.back() - taken, milliseconds(40)) << "held to the dense stream's pace";
  // The stale deferral wakes nobody: nothing more is taken meanwhile.
  io.restart();
  io.run_for(milliseconds(100));
  EXPECT_EQ(w.takes.size(), before + 1);
}

// Writers of one worker share a timer: one deferred at the least pace is not
// held until a dense writer's longer one.
TEST(Pacer, AWriterAtTheLeastPaceIsNotHeldByALongerOne) {
  using namespace std::chrono;
  asio::io_context io;
  const OutboxLimits limits{.pace = milliseconds(10), .max_pace = milliseconds(80)};
  Writer dense(io, limits);
  Writer quiet(io, limits);
  stream(io, dense, milliseconds(2), milliseconds(200));  // its pace is now 80 ms
  run_until(io, dense, dense.takes.size() + 1);
  ASSERT_TRUE(dense.box->push("d"));  // just after a take: deferred 80 ms
  ASSERT_TRUE(quiet.box->push("a"));
  io.restart();
  io.poll();
  ASSERT_EQ(quiet.takes.size(), 1u);
  const auto pushed = steady_clock::now();
  ASSERT_TRUE(quiet.box->push("b"));  // deferred 10 ms
  run_until(io, quiet, 2);
  ASSERT_EQ(quiet.takes.size(), 2u);
  EXPECT_LT(quiet.at.back() - pushed, milliseconds(50)) << "woken with the dense writer";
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
