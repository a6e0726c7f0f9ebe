// The memory budget's own rules, with a clock of the test's: the line's
// order, deadlines, which connections are closed under pressure and when,
// and that everything charged is given back on every path.
#include "http/memory_budget.hpp"

#include "http/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <malloc.h>
#include <memory>
#include <optional>
#include <vector>

namespace davrel::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = MemoryBudget::Clock;

struct Fixture {
  asio::io_context io;
  Clock::time_point t = Clock::now();
  std::shared_ptr<MemoryBudget> budget;

  explicit Fixture(std::size_t limit) {
    budget = MemoryBudget::create({.limit = limit,
                                   .answer_estimate = 10,
                                   .list_answer_estimate = 40,
                                   .shed_after = 1000ms,
                                   .min_drain_rate = 1000,
                                   .start_monitor = false,
                                   .now = [this] { return t; }});
  }
  void advance(std::chrono::milliseconds d) { t += d; }
  // One look of the monitor, then whatever it posted (samples, closes).
  void tick() {
    budget->tick();
    io.poll();
    io.restart();
  }
};

// A connection as the budget sees it: what it holds, what the kernel still
// has unsent of what it wrote, and whether it was closed.
struct Peer : MemoryBudget::Peer {
  std::size_t unsent_bytes = 0;
  bool closed = false;
  void close_now() override { closed = true; }
  std::optional<std::size_t> unsent() const override { return unsent_bytes; }
  boost::asio::any_io_executor executor() override { return ex; }
  boost::asio::any_io_executor ex;
};
struct Conn {
  std::shared_ptr<Peer> peer = std::make_shared<Peer>();  // its executor set below
  std::shared_ptr<MemoryBudget::Account> account;
  const bool& closed = peer->closed;
  Conn(Fixture& f, std::size_t holds) {
    peer->ex = f.io.get_executor();
    account = f.budget->open(peer);
    account->add(holds);
  }
  // Hands `n` bytes to the kernel, none of them taken yet.
  void write(std::size_t n) {
    account->wrote(n);
    peer->unsent_bytes += n;
  }
  void client_takes(std::size_t n) { peer->unsent_bytes -= std::min(n, peer->unsent_bytes); }
};

// A charge awaited in a coroutine of its own; `result` once it ends.
struct Pending {
  std::optional<bool> result;
};
std::shared_ptr<Pending> charge(Fixture& f, std::shared_ptr<MemoryBudget::Account> a, std::size_t n,
                                std::chrono::milliseconds within = 10s) {
  auto p = std::make_shared<Pending>();
  asio::co_spawn(
      f.io,
      [&f, a, n, within, p]() -> asio::awaitable<void> {
        p->result = co_await f.budget->charge(a, n, Clock::now() + within, true);
      },
      asio::detached);
  f.io.poll();
  f.io.restart();
  return p;
}

TEST(MemoryBudgetRules, FirstComeFirstServedAndNobodyPassesAWaiter) {
  Fixture f(100);
  auto a = f.budget->open();
  auto b = f.budget->open();
  auto c = f.budget->open();
  ASSERT_TRUE(f.budget->try_charge(*a, 60));

  auto first = charge(f, b, 50);  // does not fit: waits
  EXPECT_FALSE(first->result);
  // 10 would fit, but someone waits: it waits behind them.
  EXPECT_FALSE(f.budget->try_charge(*c, 10));
  auto second = charge(f, c, 10);
  EXPECT_FALSE(second->result);
  EXPECT_EQ(f.budget->used(), 60u);

  a->release(60);
  f.io.poll();
  EXPECT_EQ(first->result, true);
  EXPECT_EQ(second->result, true);
  EXPECT_EQ(f.budget->used(), 60u);
  EXPECT_EQ(b->held(), 50u);
  EXPECT_EQ(c->held(), 10u);
  EXPECT_FALSE(f.budget->has_waiters());

  // The head blocks those behind it even when they alone would fit.
  auto big = charge(f, a, 80);
  auto small = charge(f, a, 5);
  EXPECT_FALSE(big->result);
  EXPECT_FALSE(small->result);
  b.reset();  // gives its 50 back: 10 + 80 fit
  f.io.poll();
  EXPECT_EQ(big->result, true);
  EXPECT_EQ(small->result, true);
  EXPECT_EQ(f.budget->used(), 10u + 80 + 5);
}

TEST(MemoryBudgetRules, AWaitEndsAtItsDeadlineOrWithItsCoroutineAndLeavesNothingBehind) {
  Fixture f(100);
  auto a = f.budget->open();
  auto b = f.budget->open();
  ASSERT_TRUE(f.budget->try_charge(*a, 90));
  auto late = charge(f, b, 20, 30ms);
  f.io.run_for(300ms);
  f.io.restart();
  EXPECT_EQ(late->result, false);
  EXPECT_EQ(b->held(), 0u);
  EXPECT_FALSE(f.budget->has_waiters());

  {
    // A waiter whose coroutine is destroyed with its context leaves the
    // line, and the next request fits at once.
    asio::io_context other;
    asio::co_spawn(
        other,
        [&f, b]() -> asio::awaitable<void> { co_await f.budget->charge(b, 20, Clock::now() + 10s, true); },
        asio::detached);
    other.poll();
    EXPECT_TRUE(f.budget->has_waiters());
  }
  EXPECT_FALSE(f.budget->has_waiters());
  a->release(90);
  EXPECT_TRUE(f.budget->try_charge(*b, 20));
  a.reset();
  b.reset();
  EXPECT_EQ(f.budget->used(), 0u);
}

// Under pressure the stale connections are closed, the largest holders
// first and no more than the waiter needs; one that waits on the server,
// one that reads at a fair rate, and one just admitted are kept. A
// connection trickling a few bytes is as stale as one that takes nothing.
TEST(MemoryBudgetRules, PressureClosesTheStaleLargestFirstAndOnlyThem) {
  Fixture f(100);
  Conn big(f, 40), trickle(f, 25), busy(f, 4), reader(f, 26), admitted(f, 5);
  for (Conn* c : {&big, &trickle, &busy, &reader, &admitted}) c->write(100'000);
  busy.account->busy_begin();
  // The pressure comes long after their last request: a client is judged by
  // what it takes under the pressure, not held to the rate since then.
  f.advance(30s);
  auto waiter = f.budget->open();
  auto wait = charge(f, waiter, 70);  // needs 70, with no room
  ASSERT_FALSE(wait->result);

  // Nobody is judged before a whole window under pressure.
  for (int i = 0; i < 4; ++i) {
    f.tick();
    EXPECT_EQ(f.budget->shed_count(), 0u);
    f.advance(250ms);
    trickle.client_takes(1);
    reader.client_takes(500);  // 2,000 bytes a second, over the minimum
  }
  admitted.account->restart();
  f.tick();
  EXPECT_TRUE(big.closed);
  EXPECT_TRUE(trickle.closed);
  EXPECT_FALSE(busy.closed);
  EXPECT_FALSE(reader.closed);
  EXPECT_FALSE(admitted.closed);
  EXPECT_EQ(f.budget->shed_count(), 2u);
  EXPECT_FALSE(wait->result);

  // Once the closed connections are gone, the waiter has its room.
  big.account.reset();
  trickle.account.reset();
  f.io.poll();
  EXPECT_EQ(wait->result, true);
  // The reader's bytes count towards the larger bound of connections that
  // drain, not the limit: the waiter fits beside them.
  EXPECT_EQ(f.budget->draining(), 26u);
  EXPECT_EQ(f.budget->used(), 4u + 26 + 5 + 70);
}

TEST(MemoryBudgetRules, NothingIsClosedWithoutPressure) {
  Fixture f(100);
  Conn idle(f, 90);
  idle.write(1000);
  for (int i = 0; i < 20; ++i) {
    f.advance(500ms);
    f.tick();
  }
  EXPECT_FALSE(idle.closed);
  // Over the limit is pressure even with nobody waiting.
  idle.account->add(30);
  for (int i = 0; i < 6; ++i) {
    f.tick();
    f.advance(250ms);
  }
  EXPECT_TRUE(idle.closed);
}

// An HTTP/2 client that keeps its window shut takes the control frames
// (its kernel queue stays empty) but none of the answers the server holds
// for it: it is as stale as one that takes nothing.
TEST(MemoryBudgetRules, AnEmptySendQueueIsNoProgress) {
  Fixture f(100);
  Conn shut(f, 120);  // over the limit: pressure
  for (int i = 0; i < 10 && !shut.closed; ++i) {
    f.tick();
    f.advance(250ms);
    shut.account->wrote(9);  // a PING answered, taken at once
  }
  EXPECT_TRUE(shut.closed);
}

// A body sent at a fair rate is progress: its connection is not stale. But
// what it holds grows until the body ends, so it counts against the limit,
// not the larger bound of connections whose clients take their answers.
TEST(MemoryBudgetRules, ABodySentAtAFairRateIsProgressButDoesNotDrain) {
  Fixture f(100);
  Conn uploader(f, 80), reader(f, 30);  // over the limit: pressure
  reader.write(100'000);
  for (int i = 0; i < 8; ++i) {
    f.tick();
    f.advance(250ms);
    uploader.account->received(500);  // 2,000 bytes a second, over the minimum
    reader.client_takes(500);
  }
  f.tick();
  EXPECT_FALSE(uploader.closed);
  EXPECT_FALSE(reader.closed);
  EXPECT_EQ(f.budget->draining(), 30u);
}

// A client whose answers are taken as fast as they are built holds bytes
// only between the monitor's looks, and has a request admitted before each
// look: it is still seen draining, and what it is granted afterwards counts
// among the draining bytes until it is given back.
TEST(MemoryBudgetRules, AClientTakingItsAnswersAtOnceIsSeenDraining) {
  Fixture f(100);
  Conn stuck(f, 120);  // over the limit: pressure
  Conn fast(f, 0);
  for (int i = 0; i < 12; ++i) {
    f.tick();
    for (int k = 0; k < 5; ++k) {  // five requests between two looks
      fast.account->restart();
      fast.account->add(400);
      fast.write(400);
      fast.client_takes(400);
      fast.account->release(400);
      f.advance(50ms);
    }
  }
  EXPECT_TRUE(fast.account->draining());
  stuck.account.reset();  // the pressure is over
  f.io.poll();
  ASSERT_TRUE(f.budget->try_charge(*fast.account, 30));
  EXPECT_EQ(f.budget->draining(), 30u);
  fast.account->release(30);
  EXPECT_EQ(f.budget->draining(), 0u);
  EXPECT_EQ(f.budget->used(), 0u);
}

TEST(MemoryBudgetRules, FreedMemoryIsHandedBackOnceThePressureIsOver) {
  Fixture f(100);
  {
    Conn c(f, 80);
    f.tick();
    EXPECT_EQ(f.budget->trim_count(), 0u);  // still held
  }
  f.tick();
  EXPECT_EQ(f.budget->trim_count(), 0u);  // at most every few seconds
  f.advance(5s);
  f.tick();
  EXPECT_EQ(f.budget->trim_count(), 1u);
  f.advance(10s);
  f.tick();
  EXPECT_EQ(f.budget->trim_count(), 1u);  // nothing held since
}

TEST(MemoryBudgetRules, AnswerShares) {
  Fixture f(100);
  struct Case {
    std::optional<std::size_t> learned;
    std::size_t share;
  } cases[] = {{std::nullopt, 40}, {0, 0}, {10, 0}, {11, 11}, {70, 70}};
  for (const auto& c : cases) EXPECT_EQ(f.budget->answer_share(c.learned), c.share) << c.learned.value_or(-1);
}

TEST(MemoryBudgetRules, AClosedConnectionsWaiterIsRefusedAndChargedNothing) {
  Fixture f(100);
  Conn holder(f, 100);
  holder.write(10);
  auto wait = charge(f, holder.account, 10);
  // Its own wait does not make it busy for good: the charge made it busy,
  // so it is kept; the line's pressure still closes nothing else.
  for (int i = 0; i < 6; ++i) {
    f.tick();
    f.advance(250ms);
  }
  EXPECT_FALSE(holder.closed);
  EXPECT_FALSE(wait->result);
  EXPECT_EQ(holder.account->held(), 100u);
}

// What a worker freed stays at the top of its own heap, which malloc_trim
// leaves alone: after an attack the process kept up to the trim threshold
// per worker.
TEST(FreedMemory, TheTopOfEachWorkersHeapIsHandedBack) {
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
  GTEST_SKIP() << "the sanitizer's allocator replaces glibc's, whose heaps this is about";
#endif
#endif
  keep_freed_memory_for_reuse();
  IoPool pool(2);
  constexpr std::size_t kMiB = 1024 * 1024;
  constexpr std::size_t kBlocks = 12;  // under the threshold even if both share a heap
  for (const auto& ex : pool.executors()) {
    std::promise<void> done;
    asio::post(ex, [&] {
      std::vector<void*> blocks;
      blocks.reserve(kBlocks);  // nothing of its own between the blocks
      for (std::size_t i = 0; i < kBlocks; ++i) {
        blocks.push_back(std::malloc(kMiB));
        std::memset(blocks.back(), 1, kMiB);  // resident, as an answer is
      }
      for (auto* b : blocks) std::free(b);
      done.set_value();
    });
    done.get_future().wait();
  }
  malloc_trim(0);  // what trimming alone gives back is not counted
  const auto before = mallinfo2().arena;
  hand_back_freed_memory(pool.poster());
  const auto after = mallinfo2().arena;
  EXPECT_GE(before - std::min(before, after), kBlocks * kMiB) << before << " -> " << after;
}

}  // namespace
}  // namespace davrel::http
