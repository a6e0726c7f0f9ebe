// Waking writers: the sockets one event reaches on one worker are woken by
// one posted handler, although each socket runs on an executor of its own
// (it carries the socket's client slot).
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <deque>
#include <memory>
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

}  // namespace
}  // namespace davrel::realtime
