// The per-socket bounds: a client that stops reading is closed while the
// others keep receiving; a silent client is pinged, then closed, and cleaned
// up like any other. The time bounds are shortened through their test-only
// settings.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "realtime/world.hpp"

namespace davrel::test {
namespace {

std::string s(const boost::json::value& v) {
  return v.is_string() ? std::string(v.get_string()) : boost::json::serialize(v);
}

// A world whose instances read one bound from its test-only setting.
template <const char* Setting>
class WithBound : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv(Setting, "1500", 1);
    world_ = std::make_unique<World>();
    ::unsetenv(Setting);
  }
  static void TearDownTestSuite() { world_.reset(); }
  World& w() { return *world_; }
  static inline std::unique_ptr<World> world_;
};

constexpr char kWriteBound[] = "DAVREL_WS_WRITE_TIMEOUT_MS";
constexpr char kIdleBound[] = "DAVREL_WS_IDLE_TIMEOUT_MS";
// The idle bound stays at its minute here, so only the queue closes Bob.
using QueueBound = WithBound<kWriteBound>;
using IdleBound = WithBound<kIdleBound>;

TEST_F(QueueBound, StalledReaderIsClosedWhileOthersKeepReceiving) {
  auto ann = w().user("ann");
  auto bob = w().user("bob");
  auto v = w().vantle(ann);
  w().add_member(v, bob);
  auto a = connect_as(w(), ann);
  auto b = connect_as(w(), bob);
  subscribe(*a, v);
  subscribe(*b, v);

  // Bob stops reading. 3,000 events of 16 KiB are more than his queue
  // (1,024 frames, 16 MiB) and the kernel's buffers together can hold.
  constexpr int kEvents = 3000;
  std::atomic<int> got{0};
  std::thread reader([&] {
    while (got < kEvents) {
      auto f = a->next(10s);
      if (!f) break;
      if (f->starts_with("{\"n\":")) ++got;
    }
  });
  const std::string pad(16 * 1024, 'x');
  for (int i = 0; i < kEvents; ++i)
    w().publish("orvo.system.vantle." + v.id + ".load", "{\"n\":" + std::to_string(i) + ",\"pad\":\"" + pad + "\"}");
  reader.join();
  EXPECT_EQ(got.load(), kEvents);
  // Bob's socket is closed (after his pending write hits its bound), and
  // what he reads before the end is less than everything.
  int bob_got = 0;
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto f = b->next(1s);
    if (!f) break;
    if (f->starts_with("{\"n\":")) ++bob_got;
  }
  EXPECT_TRUE(b->closed_by_server(1s));
  EXPECT_LT(bob_got, kEvents);
  // Ann is still connected and served.
  a->send(R"({"type":"presence","status":"away"})");
  EXPECT_EQ(s(a->next_of("presence")["status"]), "away");
}

TEST_F(IdleBound, SilentClientIsClosedAndCleanedUp) {
  auto ann = w().user("ann");
  auto bob = w().user("bob");
  auto v = w().vantle(ann);
  w().add_member(v, bob);
  auto a = connect_as(w(), ann);
  auto b = connect_as(w(), bob);
  const std::string join = R"({"type":"voice_join","vantle_id":")" + v.id + R"(","voice_vantle_id":")" + v.voice_id + "\"}";
  a->send(join);
  a->next_of("voice_state");
  b->send(join);
  b->next_of("voice_state");

  // Bob goes silent (reads nothing, so answers no ping); Ann keeps reading
  // and so answers the pings: only Bob is closed, and leaves the room.
  auto left = a->next_of("voice_user_left", 6s);
  EXPECT_EQ(s(left["user_id"]), bob.id.to_string());
  EXPECT_TRUE(b->closed_by_server(2s));
  a->send(R"({"type":"presence","status":"busy"})");
  a->send(R"({"type":"voice_mute","voice_vantle_id":")" + v.voice_id + R"(","muted":true})");
  EXPECT_EQ(s(a->next_of("voice_user_update")["muted"]), "true");
  EXPECT_EQ(w().instance().state.voice.participant_count(*Uuid::parse(v.voice_id)), 1u);
}

}  // namespace
}  // namespace davrel::test
