// The listeners of a pattern: what a snapshot holds, and that registering
// copies no more than the chunks it touches.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "domains/realtime/state/fanout.hpp"
#include "domains/realtime/state/listener_set.hpp"

namespace davrel::realtime {
namespace {

struct Tagged : Listener {
  explicit Tagged(std::uint64_t t) : tag(t) {}
  std::uint64_t tag;
  void deliver(const Frame&) override {}
};

std::multiset<std::uint64_t> tags_of(const ListenerSet::Snapshot& s) {
  std::multiset<std::uint64_t> out;
  ListenerSet::for_each(s, [&](const std::shared_ptr<Listener>& l) { out.insert(static_cast<Tagged&>(*l).tag); });
  return out;
}

// Random registrations and removals against a plain set, with snapshots
// kept along the way: each snapshot still holds exactly what was
// registered when it was taken.
TEST(ListenerSet, SnapshotsHoldWhatWasRegisteredWhenTaken) {
  ListenerSet set(4);  // small chunks: many chunk boundaries
  std::set<std::uint64_t> live;
  std::vector<std::pair<ListenerSet::Snapshot, std::multiset<std::uint64_t>>> kept;
  std::mt19937 rng(7);
  std::uint64_t next = 1;
  for (int step = 0; step < 2000; ++step) {
    if (live.empty() || rng() % 3 != 0) {
      set.add(next, std::make_shared<Tagged>(next));
      live.insert(next++);
    } else {
      auto it = live.begin();
      std::advance(it, rng() % live.size());
      ASSERT_TRUE(set.remove(*it));
      live.erase(it);
    }
    if (step % 97 == 0) kept.emplace_back(set.snapshot(), std::multiset<std::uint64_t>(live.begin(), live.end()));
    ASSERT_EQ(set.size(), live.size());
  }
  EXPECT_FALSE(set.remove(next + 1)) << "an unknown id";
  EXPECT_EQ(tags_of(set.snapshot()), std::multiset<std::uint64_t>(live.begin(), live.end()));
  for (const auto& [snap, expected] : kept) EXPECT_EQ(tags_of(snap), expected);
  for (auto id : live) ASSERT_TRUE(set.remove(id));
  EXPECT_TRUE(set.empty());
  EXPECT_TRUE(tags_of(set.snapshot()).empty());
}

// A snapshot shares the chunks no change touched: a registration after it
// leaves every full chunk as it was.
TEST(ListenerSet, ARegistrationCopiesNoUntouchedChunk) {
  ListenerSet set(8);
  for (std::uint64_t i = 1; i <= 64; ++i) set.add(i, std::make_shared<Tagged>(i));
  auto before = set.snapshot();
  set.add(65, std::make_shared<Tagged>(65));
  auto after = set.snapshot();
  ASSERT_EQ(before->size(), 8u);
  ASSERT_EQ(after->size(), 9u);
  for (std::size_t i = 0; i < before->size(); ++i) EXPECT_EQ((*before)[i], (*after)[i]) << "chunk " << i << " copied";
  // A removal from the first chunk copies it and the last one only.
  set.remove(3);
  auto third = set.snapshot();
  EXPECT_NE((*third)[0], (*after)[0]);
  for (std::size_t i = 1; i + 1 < third->size(); ++i) EXPECT_EQ((*third)[i], (*after)[i]) << "chunk " << i << " copied";
}

}  // namespace
}  // namespace davrel::realtime
