// The events of one history are handed out in version order, whatever order
// they arrive in; a late one is dropped, a missing one is waited for only so
// long, and everything stays bounded.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "domains/realtime/state/sequencer.hpp"

namespace davrel::realtime {
namespace {

using namespace std::chrono_literals;
using Clock = Sequencer::Clock;

// One arrival (or, with version 0, a look at the clock) and what is handed
// out right then, each frame named by its key and version and, when it is
// another source's than the first, prefixed by that source's number.
struct Step {
  std::string key;
  std::int64_t version = 0;  // 0: expire() only
  std::chrono::milliseconds after{5};
  std::chrono::milliseconds at{0};
  std::vector<std::string> out;
  std::size_t from = 0;  // which of the sources it comes from
};

std::string name(const std::string& key, std::int64_t v) { return key + std::to_string(v); }

// The frames released, each with the number of its source among `sources`
// before it when that is not the first.
std::vector<std::string> texts(const std::vector<Sequencer::Release>& released,
                               const std::vector<Sequencer::Source>& sources) {
  std::vector<std::string> out;
  for (const auto& r : released) {
    const auto n = std::find(sources.begin(), sources.end(), r.source) - sources.begin();
    out.push_back((n == 0 ? "" : std::to_string(n) + ":") + std::string(r.frame->payload()));
  }
  return out;
}

// Plays the steps from two sources that listen from before the first one.
void play(Sequencer& s, const std::vector<Step>& steps) {
  const auto t0 = Clock::now();
  const std::vector<Sequencer::Source> sources{s.listen(t0 - 1h), s.listen(t0 - 1h)};
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& st = steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    const auto now = t0 + st.at;
    auto out = st.version == 0 ? s.expire(now)
                               : s.offer(sources[st.from], Ordered{st.key, st.version, st.after},
                                         WireFrame::text(name(st.key, st.version)), now);
    EXPECT_EQ(texts(out, sources), st.out);
  }
}

TEST(Sequencer, HandsOutEachHistoryInVersionOrder) {
  const std::chrono::milliseconds old = 3600s;
  struct Case {
    const char* label;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases{
      {"in order: each at once", {{"m", 1, 0ms, 0ms, {"m1"}}, {"m", 2, 5ms, 1ms, {"m2"}}, {"m", 3, 5ms, 2ms, {"m3"}}}},
      {"a later change first: it waits for the earlier one",
       {{"m", 1, 0ms, 0ms, {"m1"}}, {"m", 3, 5ms, 1ms, {}}, {"m", 2, 5ms, 20ms, {"m2", "m3"}}}},
      {"the edit before the creation it follows", {{"m", 2, 5ms, 0ms, {}}, {"m", 1, 0ms, 3ms, {"m1", "m2"}}}},
      {"a missing change is waited for two seconds, then is stale",
       {{"m", 1, 0ms, 0ms, {"m1"}},
        {"m", 3, 5ms, 10ms, {}},
        {"", 0, 0ms, 2009ms, {}},
        {"", 0, 0ms, 2010ms, {"m3"}},
        {"m", 2, 5ms, 2100ms, {}}}},
      {"first seen with an old previous change: at once", {{"m", 7, old, 0ms, {"m7"}}, {"m", 6, old, 1ms, {}}}},
      {"a gap before an old previous change: at once, the gap is stale",
       {{"m", 1, 0ms, 0ms, {"m1"}}, {"m", 3, 60s, 1ms, {"m3"}}, {"m", 2, 5ms, 2ms, {}}}},
      {"a copy is dropped", {{"m", 1, 0ms, 0ms, {"m1"}}, {"m", 1, 0ms, 1ms, {}}}},
      {"histories do not wait for each other",
       {{"a", 1, 0ms, 0ms, {"a1"}},
        {"a", 3, 5ms, 1ms, {}},
        {"b", 1, 0ms, 2ms, {"b1"}},
        {"b", 2, 5ms, 3ms, {"b2"}},
        {"a", 2, 5ms, 4ms, {"a2", "a3"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Sequencer s;
    play(s, c.steps);
  }
}

TEST(Sequencer, WaitsOnlyForWhatCouldComeSinceItListens) {
  const auto t0 = Clock::now();
  Sequencer s;
  const auto source = s.listen(t0);
  auto offer = [&](std::int64_t v, std::chrono::milliseconds after, std::chrono::milliseconds at) {
    return texts(s.offer(source, {"m", v, after}, WireFrame::text(name("m", v)), t0 + at),
                 {source});
  };
  // Made 500 ms after its previous change, arriving 200 ms after the
  // subscription: that change came before it, and its event never will.
  EXPECT_EQ(offer(4, 500ms, 200ms), std::vector<std::string>{"m4"});
  // Made 100 ms after its previous change, 1 s after the subscription: that
  // one is waited for.
  EXPECT_EQ(offer(6, 100ms, 1000ms), std::vector<std::string>{});
  EXPECT_EQ(offer(5, 300ms, 1010ms), (std::vector<std::string>{"m5", "m6"}));
}

TEST(Sequencer, DeadlinesAndBounds) {
  {
    SCOPED_TRACE("the next deadline is the earliest hold");
    Sequencer s;
    const auto t0 = Clock::now();
    const auto source = s.listen(t0 - 1h);
    EXPECT_FALSE(s.next_deadline());
    (void)s.offer(source, {"a", 3, 5ms}, WireFrame::text("a3"), t0);
    (void)s.offer(source, {"b", 3, 5ms}, WireFrame::text("b3"), t0 + 100ms);
    EXPECT_EQ(s.next_deadline(), t0 + 2s);
    EXPECT_EQ(s.held(), 2u);
    EXPECT_EQ(texts(s.expire(t0 + 2s), {source}), std::vector<std::string>{"a3"});
    EXPECT_EQ(s.next_deadline(), t0 + 2100ms);
  }
  // The bounds are the sequencer's, whichever sources its histories and
  // waiting events come from.
  {
    SCOPED_TRACE("too many histories: the least recently seen goes, with what waited");
    Sequencer s(Sequencer::Limits{.max_keys = 2});
    play(s, {{"a", 3, 5ms, 0ms, {}},
             {"b", 1, 0ms, 1ms, {"1:b1"}, 1},
             {"b", 2, 5ms, 2ms, {"1:b2"}, 1},
             {"c", 1, 0ms, 3ms, {"a3", "1:c1"}, 1}});
    EXPECT_EQ(s.keys(), 2u);
  }
  {
    SCOPED_TRACE("a history not seen for a minute is forgotten");
    Sequencer s;
    play(s, {{"a", 1, 0ms, 0ms, {"a1"}}, {"b", 1, 0ms, 59s, {"1:b1"}, 1}, {"c", 1, 0ms, 61s, {"c1"}}});
    EXPECT_EQ(s.keys(), 2u);
  }
  {
    SCOPED_TRACE("too many waiting: the history waiting longest goes as it is");
    Sequencer s(Sequencer::Limits{.max_held = 2});
    play(s, {{"a", 3, 5ms, 0ms, {}}, {"a", 4, 5ms, 1ms, {}}, {"b", 5, 5ms, 2ms, {"a3", "a4"}, 1}});
    EXPECT_EQ(s.held(), 1u);
  }
  {
    SCOPED_TRACE("the same key from two sources: two histories");
    Sequencer s;
    play(s, {{"m", 1, 0ms, 0ms, {"m1"}}, {"m", 1, 0ms, 1ms, {"1:m1"}, 1}, {"m", 2, 5ms, 2ms, {"1:m2"}, 1}});
  }
  {
    SCOPED_TRACE("a source that stopped: its histories and what waits go, the others stay");
    Sequencer s(Sequencer::Limits{.max_held = 2});
    const auto t0 = Clock::now();
    const auto a = s.listen(t0 - 1h), b = s.listen(t0 - 1h);
    (void)s.offer(a, {"m", 3, 5ms}, WireFrame::text("m3"), t0);
    (void)s.offer(b, {"n", 3, 5ms}, WireFrame::text("n3"), t0);
    s.stop(a);
    EXPECT_EQ(s.keys(), 1u);
    EXPECT_EQ(s.held(), 1u);
    EXPECT_EQ(texts(s.expire(t0 + 2s), {a, b}), std::vector<std::string>{"1:n3"});
    EXPECT_EQ(texts(s.offer(a, {"m", 5, 5ms}, WireFrame::text("m5"), t0), {a, b}),
              std::vector<std::string>{"m5"});
  }
}

// A forgotten history: an edit whose previous change may have come and been
// forgotten is not held for it, since nothing earlier of it waits here; one
// whose previous change came after whatever was forgotten (it would be
// remembered) still waits for it.
TEST(Sequencer, AForgottenHistoryIsNotWaitedForButOrderIsKeptWhereKnown) {
  struct Case {
    const char* label;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases{
      {"an edit 20 s after its creation, forgotten meanwhile: at once",
       {{"a", 1, 0ms, 0ms, {"a1"}}, {"b", 1, 0ms, 1s, {"b1"}}, {"a", 2, 20s, 20s, {"a2"}}, {"a", 1, 0ms, 21s, {}}}},
      {"an edit just after a creation forgotten at once: at once",
       {{"a", 1, 0ms, 0ms, {"a1"}}, {"b", 1, 0ms, 1ms, {"b1"}}, {"a", 2, 5ms, 10ms, {"a2"}}}},
      {"another source's forgotten histories say nothing of this one's",
       {{"a", 1, 0ms, 0ms, {"a1"}},
        {"b", 1, 0ms, 1ms, {"b1"}},
        {"c", 2, 5ms, 10ms, {}, 1},
        {"c", 1, 0ms, 11ms, {"1:c1", "1:c2"}, 1}}},
      {"a change made after the last forgotten history came: it waits, and order is kept",
       {{"a", 1, 0ms, 0ms, {"a1"}},
        {"b", 1, 0ms, 1ms, {"b1"}},
        {"c", 2, 5ms, 10s, {}},
        {"c", 1, 0ms, 10001ms, {"c1", "c2"}}}},
      {"a history remembered since its creation, first seen just after a forgetting: order kept",
       {{"a", 1, 0ms, 0ms, {"a1"}},
        {"b", 1, 0ms, 1ms, {"b1"}},
        {"b", 3, 5ms, 10ms, {}},
        {"b", 2, 5ms, 11ms, {"b2", "b3"}}}},
      {"an edit of a forgotten history whose earlier edit is missing: waits for it",
       {{"a", 1, 0ms, 0ms, {"a1"}},
        {"b", 1, 0ms, 1ms, {"b1"}},
        {"a", 3, 5ms, 10s, {}},
        {"a", 2, 10s, 10001ms, {"a2", "a3"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Sequencer s(Sequencer::Limits{.max_keys = 1});
    play(s, c.steps);
  }
}

TEST(Sequencer, HeadersCarryTheOrder) {
  auto h = order_headers({"0b3e", 12, 250ms});
  auto o = read_order(h);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->key, "0b3e");
  EXPECT_EQ(o->version, 12);
  EXPECT_EQ(o->after_previous, 250ms);
  const std::vector<nats::Headers> malformed{
      {},
      {{"Davrel-Order-Key", "k"}, {"Davrel-Order-Version", "x"}, {"Davrel-Order-After-Ms", "1"}},
      {{"Davrel-Order-Key", "k"}, {"Davrel-Order-Version", "0"}, {"Davrel-Order-After-Ms", "1"}},
      {{"Davrel-Order-Key", ""}, {"Davrel-Order-Version", "2"}, {"Davrel-Order-After-Ms", "1"}},
      {{"Davrel-Order-Key", "k"}, {"Davrel-Order-Version", "2"}},
  };
  for (const auto& m : malformed) EXPECT_FALSE(read_order(m));
}

}  // namespace
}  // namespace davrel::realtime
