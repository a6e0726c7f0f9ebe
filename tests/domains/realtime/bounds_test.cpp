// The per-socket bounds: a client that stops reading is closed while the
// others keep receiving; a silent client is pinged, then closed, and cleaned
// up like any other; a client's message is bounded by the largest the
// protocol needs, a frame's announced length included. The time bounds are
// shortened through their test-only settings.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include <boost/asio/write.hpp>

#include "domains/realtime/settings.hpp"
#include "domains/realtime/world.hpp"

namespace davrel::test {
namespace {

std::string s(const boost::json::value& v) {
  return v.is_string() ? std::string(v.get_string()) : boost::json::serialize(v);
}

// Which bound the world's settings shorten to 1.5 s (none: the defaults).
enum class Shortened { none, write, idle };

template <Shortened Bound>
class WithBound : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    world_ = std::make_unique<World>([](config::Config& c) {
      if (Bound == Shortened::write) c.ws_write_timeout = std::chrono::milliseconds(1500);
      if (Bound == Shortened::idle) c.ws_idle_timeout = std::chrono::milliseconds(1500);
    });
  }
  static void TearDownTestSuite() { world_.reset(); }
  World& w() { return *world_; }
  static inline std::unique_ptr<World> world_;

  // Ann reads everything, Bob is subscribed to the same vantle and reads
  // nothing; `count` events of `size` bytes are published. Answers how many
  // Ann received and whether Bob's socket was closed within `within`.
  std::pair<int, bool> flood(int count, std::size_t size, std::chrono::seconds within) {
    auto ann = w().user("ann");
    auto bob = w().user("bob");
    auto v = w().vantle(ann);
    w().add_member(v, bob);
    auto a = connect_as(w(), ann);
    auto b = connect_as(w(), bob);
    subscribe(*a, v);
    subscribe(*b, v);
    std::atomic<int> got{0};
    std::thread reader([&] {
      while (got < count) {
        auto f = a->next(10s);
        if (!f) break;
        if (f->starts_with("{\"n\":")) ++got;
      }
    });
    const std::string pad(size, 'x');
    for (int i = 0; i < count; ++i)
      w().publish("orvo.system.vantle." + v.id + ".load", "{\"n\":" + std::to_string(i) + ",\"pad\":\"" + pad + "\"}");
    reader.join();
    // Bob's socket: nothing is read from it until the end is due.
    std::this_thread::sleep_for(within);
    int bob_got = 0;
    while (auto f = b->next(1s))
      if (f->starts_with("{\"n\":")) ++bob_got;
    const bool closed = b->closed_by_server(1s);
    EXPECT_LT(bob_got, count);
    // Ann is still connected and served.
    a->send(R"({"type":"presence","status":"away"})");
    EXPECT_EQ(s(a->next_presence_of(ann.id.to_string())["status"]), "away");
    return {got.load(), closed};
  }
};

using QueueBound = WithBound<Shortened::none>;
using WriteBound = WithBound<Shortened::write>;
using IdleBound = WithBound<Shortened::idle>;
using MessageBound = WithBound<Shortened::none>;

TEST_F(QueueBound, StalledReaderIsClosedWhileOthersKeepReceiving) {
  // 3,000 events of 16 KiB: more than a queue holds (16 MiB) on top of what
  // the kernel buffers. Bob is closed at once, not after the 30-second
  // window without progress.
  auto [ann_got, bob_closed] = flood(3000, 16 * 1024, 3s);
  EXPECT_EQ(ann_got, 3000);
  EXPECT_TRUE(bob_closed);
}

TEST_F(QueueBound, BurstToASlowReaderArrivesCompleteAndInOrder) {
  // Ann reads nothing while the burst is published, so frames pile up in
  // her queue and leave in batches; her pings, answered meanwhile, travel
  // between the frames of those batches. Sizes cycle from a few bytes to
  // more than one batch holds. Then she reads everything.
  auto ann = w().user("ann");
  auto v = w().vantle(ann);
  auto a = connect_as(w(), ann);
  subscribe(*a, v);
  constexpr int kEvents = 600;
  const std::size_t sizes[] = {10, 200, 3000, 20000, 70000, 40, 5000};
  auto pad_of = [&](int i) { return std::string(sizes[i % std::size(sizes)], static_cast<char>('a' + i % 26)); };
  constexpr int kPings = 20;
  for (int i = 0; i < kEvents; ++i) {
    w().publish("orvo.system.vantle." + v.id + ".load",
                "{\"n\":" + std::to_string(i) + ",\"pad\":\"" + pad_of(i) + "\"}");
    if (i % (kEvents / kPings) == 0) a->ping();
  }
  int got = 0;
  while (got < kEvents) {
    auto f = a->next(10s);
    ASSERT_TRUE(f) << "only " << got << " of " << kEvents << " events arrived";
    if (!f->starts_with("{\"n\":")) continue;
    auto o = boost::json::parse(*f).as_object();
    ASSERT_EQ(o.at("n").as_int64(), got) << "out of order";
    ASSERT_EQ(o.at("pad").as_string(), pad_of(got)) << "event " << got << " damaged";
    ++got;
  }
  // Every ping was answered within the stream, and the socket still serves.
  a->send(R"({"type":"presence","status":"away"})");
  EXPECT_EQ(s(a->next_presence_of(ann.id.to_string())["status"]), "away");
  EXPECT_EQ(a->pongs(), kPings);
}

TEST_F(WriteBound, SocketThatTakesNothingForTheWindowIsClosed) {
  // 14 MiB in 220 frames: within the queue's byte bound, beyond the
  // kernel's buffers, so Bob's socket waits to write, taking no byte, until
  // the window (shortened to 1.5 s) has passed.
  auto [ann_got, bob_closed] = flood(220, 64 * 1024, 3s);
  EXPECT_EQ(ann_got, 220);
  EXPECT_TRUE(bob_closed);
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
  EXPECT_EQ(w().instance().state.voice.participant_count(VoiceVantleId(*Uuid::parse(v.voice_id))), 1u);
}

TEST_F(MessageBound, TheLargestEditFitsAndOneByteMoreClosesWith1009) {
  const std::size_t limit = realtime::GatewaySettings{}.max_message_bytes;
  auto ann = w().user("ann");
  auto v = w().vantle(ann);
  auto a = connect_as(w(), ann);
  subscribe(*a, v);
  a->send(R"({"type":"text","vantle_id":")" + v.id + R"(","text_vantle_id":")" + v.text_id + R"(","content":"x"})");
  const std::string id(a->next_of("text")["id"].as_string());

  // The largest frame of the protocol: an edit at the content bound, every
  // byte of it escaped (10,000 U+0001, each written \u0001), padded with
  // whitespace to exactly the bound. The client cuts it into 4 KiB frames,
  // so the bound counts a message across its frames.
  const std::string content(10000, '\x01');
  std::string edit = boost::json::serialize(boost::json::object{{"type", "text_edit"}, {"vantle_id", v.id},
                                                                 {"text_vantle_id", v.text_id},
                                                                 {"message_id", id}, {"content", content}});
  ASSERT_EQ(edit.size(), 60192u);
  ASSERT_LE(edit.size(), limit);
  edit.insert(edit.size() - 1, limit - edit.size(), ' ');
  a->send(edit);
  EXPECT_EQ(s(a->next_of("text_edit")["content"]), content);

  edit.insert(edit.size() - 1, " ");
  a->send(edit);
  int code = 0;
  EXPECT_TRUE(a->closed_by_server(3s, &code));
  EXPECT_EQ(code, 1009);
}

TEST_F(MessageBound, AFrameAnnouncingTooMuchIsRefusedBeforeItsPayload) {
  const std::uint64_t limit = realtime::GatewaySettings{}.max_message_bytes;
  auto ann = w().user("ann");
  // One past the bound; 1 MiB, what an event may carry through NATS, far
  // beyond what a client needs; and a length no server could buffer.
  for (std::uint64_t announced : {limit + 1, std::uint64_t{1} << 20, std::uint64_t{1} << 62}) {
    SCOPED_TRACE(announced);
    auto a = connect_as(w(), ann);
    // A masked text frame's header with a 64-bit length, and no payload:
    // the answer comes at once, long before the 60-second idle bound.
    unsigned char head[14] = {0x81, 0x80 | 127};
    for (int i = 0; i < 8; ++i) head[2 + i] = static_cast<unsigned char>(announced >> (56 - 8 * i));
    boost::asio::write(a->raw(), boost::asio::buffer(head));
    int code = 0;
    EXPECT_TRUE(a->closed_by_server(2s, &code));
    EXPECT_EQ(code, 1009);
  }
}

}  // namespace
}  // namespace davrel::test
