// The client message formats, processing, the registry, the outbox and the
// fan-out's text repair, without services.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json.hpp>

#include <atomic>
#include <thread>

#include "domains/realtime/state/fanout.hpp"
#include "domains/realtime/state/outbox.hpp"
#include "domains/realtime/protocol.hpp"
#include "domains/realtime/state/voice.hpp"
#include "domains/realtime/sample_ids.hpp"

namespace davrel::realtime {
namespace {

using namespace sample;

TEST(ReadClientMessage, AcceptsTheSpecifiedShapes) {
  struct Case {
    std::string text;
    std::size_t kind;
  };
  const std::vector<Case> cases = {
      // "type" last, after the fields
      {R"({"vantle_id":")" + kV + R"(","text_vantle_id":")" + kT + R"(","content":"hi","type":"text"})", 0},
      // unknown members and other kinds' members are ignored, whatever their value
      {R"({"type":"text","muted":[1,{"x":null}],"zzz":null,"vantle_id":")" + kV + R"(","text_vantle_id":")" + kT +
           R"(","content":""})",
       0},
      // UUIDs in capitals, simple, braced and URN forms
      {R"({"type":"subscribe","vantle_id":"8A1B7E1C2F3D4E5F8A9B0C1D2E3F4A5B"})", 5},
      {R"({"type":"subscribe","vantle_id":"{8a1b7e1c-2f3d-4e5f-8a9b-0c1d2e3f4a5b}"})", 5},
      {R"({"type":"unsubscribe","vantle_id":"urn:uuid:8a1b7e1c-2f3d-4e5f-8a9b-0c1d2e3f4a5b"})", 6},
      {R"({"type":"presence","status":"invisible"})", 4},
      {"{\"type\":\"voice_mute\",\"voice_vantle_id\":\"" + kV + "\",\"muted\":true} \t\r\n", 9},
      {R"({"type":"voice_screen_share","voice_vantle_id":")" + kV + R"(","active":false})", 12},
  };
  for (const auto& c : cases) {
    auto m = read_client_message(c.text);
    ASSERT_TRUE(m) << c.text << ": " << m.error();
    EXPECT_EQ(m->index(), c.kind) << c.text;
  }
  auto m = read_client_message(cases[2].text);
  EXPECT_EQ(std::get<msg::Subscribe>(*m).vantle_id.to_string(), kV);
}

TEST(ReadClientMessage, RefusesEverythingElse) {
  const std::vector<std::string> cases = {
      R"({"type":"Text","vantle_id":")" + kV + R"(","text_vantle_id":")" + kT + R"(","content":"x"})",
      R"({"type":"text","type":"text","vantle_id":")" + kV + R"(","text_vantle_id":")" + kT + R"(","content":"x"})",
      R"({"vantle_id":")" + kV + "\"}",
      R"({"type":"voice_mute","voice_vantle_id":")" + kV + R"(","muted":"true"})",
      R"({"type":"voice_mute","voice_vantle_id":")" + kV + R"(","muted":1})",
      R"({"type":"voice_mute","voice_vantle_id":")" + kV + R"(","muted":null})",
      R"({"type":"subscribe","vantle_id":"not-a-uuid"})",
      R"({"type":"subscribe","vantle_id":")" + kV + R"(","vantle_id":")" + kV + "\"}",
      R"({"type":"presence","status":"ONLINE"})",
      R"({"type":"typing","vantle_id":")" + kV + "\"}",
      R"({"type":"subscribe","vantle_id":")" + kV + "\"} {}",
      R"({"type":"subscribe","vantle_id":")" + kV + "\"}x",
      R"("subscribe")",
      R"({"type":5})",
  };
  for (const auto& c : cases) EXPECT_FALSE(read_client_message(c)) << c;

  // An unknown kind is answered with every kind there is, in order.
  auto unknown = read_client_message(R"({"type":"shout"})");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(),
            "unknown variant `shout`, expected one of `text`, `text_edit`, `text_delete`, `typing`, `presence`, "
            "`subscribe`, `unsubscribe`, `voice_join`, `voice_leave`, `voice_mute`, `voice_deafen`, `voice_camera`, "
            "`voice_screen_share`");
}

TEST(ReadClientMessage, NestingBoundIs127Levels) {
  auto nested = [](int levels) {  // the message object is the first level
    std::string s = R"({"type":"presence","status":"away","x":)";
    for (int i = 1; i < levels; ++i) s += '[';
    for (int i = 1; i < levels; ++i) s += ']';
    return s + "}";
  };
  EXPECT_TRUE(read_client_message(nested(126)));
  EXPECT_FALSE(read_client_message(nested(129)));
  // Brackets inside strings do not count.
  EXPECT_TRUE(read_client_message(R"({"type":"presence","status":"away","x":")" + std::string(300, '[') + "\"}"));
}

TEST(ProcessClientMessage, TextIsStoredThenPublishedWithOneId) {
  const UserId user(Uuid::random_v4());
  auto acts = process_client_message(msg::Text{id_of<VantleId>(kV), id_of<TextVantleId>(kT), "  hi  "}, user, "ann");
  ASSERT_EQ(acts.size(), 2u);
  const auto& store = std::get<action::Persist>(acts[0]);
  const auto& pub = std::get<action::Publish>(acts[1]);
  EXPECT_EQ(store.content, "  hi  ");
  EXPECT_EQ(store.author_id, user);
  EXPECT_EQ(pub.subject, "orvo.text.vantle." + kV + "." + kT);
  auto ev = boost::json::parse(pub.payload).as_object();
  EXPECT_EQ(ev["id"].as_string(), store.id.to_string());
  EXPECT_EQ(ev["author_username"], "ann");
  EXPECT_EQ(ev["content"], "  hi  ");
}

TEST(ProcessClientMessage, RefusalsAndRewrites) {
  const UserId user(Uuid::random_v4());
  const auto vantle = id_of<VantleId>(kV);
  const auto text_vantle = id_of<TextVantleId>(kT);
  const MessageId message(Uuid::random_v4());
  auto only_error = [&](std::string content) {
    auto acts = process_client_message(msg::Text{vantle, text_vantle, std::move(content)}, user, "a");
    if (acts.size() != 1) return std::string("(not refused)");
    return std::get<action::Reply>(acts[0]).frame;
  };
  EXPECT_EQ(only_error(" \t\n"), R"({"type":"error","code":400,"message":"Message cannot be empty"})");
  EXPECT_EQ(only_error("\u00a0\u00a0\u3000"), R"({"type":"error","code":400,"message":"Message cannot be empty"})");
  EXPECT_EQ(only_error("\u200b"), "(not refused)");  // zero-width space is not white space
  EXPECT_NE(only_error(std::string("a\0b", 3)).find("U+0000"), std::string::npos);

  // The bound counts bytes of UTF-8, as posts do, and holds for edits too:
  // 3,333 three-byte characters and one byte make exactly 10,000.
  std::string euros;
  for (int i = 0; i < 3333; ++i) euros += "\u20ac";
  euros += "x";
  const std::string too_long = R"({"type":"error","code":400,"message":"Message cannot exceed 10000 characters"})";
  EXPECT_EQ(only_error(euros), "(not refused)");
  EXPECT_EQ(only_error(std::string(10000, 'x')), "(not refused)");
  EXPECT_EQ(only_error(euros + "x"), too_long);
  EXPECT_EQ(only_error(euros.substr(0, 9999) + "\u20ac"), too_long);  // 3,334 characters, 10,002 bytes
  EXPECT_EQ(only_error(std::string(10001, 'x')), too_long);
  auto long_edit =
      process_client_message(msg::TextEdit{vantle, text_vantle, message, euros + "\U0001F600"}, user, "a");
  ASSERT_EQ(long_edit.size(), 1u);
  EXPECT_EQ(std::get<action::Reply>(long_edit[0]).frame, too_long);

  auto edit = process_client_message(msg::TextEdit{vantle, text_vantle, message, ""}, user, "a");
  ASSERT_EQ(edit.size(), 1u);  // an empty edit is allowed; it announces itself
  const auto& stored = std::get<action::Edit>(edit[0]);
  EXPECT_EQ(stored.vantle_id, vantle);
  EXPECT_EQ(stored.text_vantle_id, text_vantle);
  EXPECT_EQ(stored.content, "");

  auto pres = process_client_message(msg::Presence{PresenceStatus::invisible}, user, "a");
  const auto& p = std::get<action::Publish>(pres[0]);
  EXPECT_EQ(p.subject, "orvo.presence." + user.to_string());
  EXPECT_EQ(boost::json::parse(p.payload).at("status"), "offline");
}

TEST(VoiceState, RoomsComeAndGo) {
  auto v = VoiceState::create();
  const UserId a(Uuid::random_v4()), b(Uuid::random_v4());
  const VoiceVantleId r1(Uuid::random_v4()), r2(Uuid::random_v4());
  EXPECT_EQ(v.participant_count(r1), 0u);
  EXPECT_TRUE(v.get_participants(r1).empty());
  v.join(r1, a, "a");
  v.set_camera_on(r1, a, true);
  v.join(r1, a, "a");  // a second join starts the flags again
  EXPECT_FALSE(v.get_participants(r1)[0].camera_on);
  EXPECT_FALSE(v.set_muted(r1, b, true));  // not in the room
  v.join(r2, a, "a");
  v.join(r2, b, "b");
  auto rooms = v.remove_user(a);
  EXPECT_EQ(rooms.size(), 2u);
  EXPECT_EQ(v.participant_count(r1), 0u);
  EXPECT_EQ(v.participant_count(r2), 1u);
  EXPECT_TRUE(v.remove_user(a).empty());
  EXPECT_TRUE(v.leave(r2, b));
  EXPECT_FALSE(v.leave(r2, b));
}

TEST(VoiceState, LimitHoldsUnderConcurrentJoins) {
  auto v = VoiceState::create();
  const VoiceVantleId room(Uuid::random_v4());
  std::atomic<int> joined{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([&] {
      if (v.join(room, UserId(Uuid::random_v4()), "u", 3) == VoiceState::JoinOutcome::joined) ++joined;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(joined.load(), 3);
  EXPECT_EQ(v.participant_count(room), 3u);
}

// The frame goes on the wire as built: FIN and the text opcode, the
// shortest length form RFC 6455 allows, no mask, then the payload.
TEST(WireFrame, HeaderForEachLengthForm) {
  struct Case {
    std::size_t n;
    std::string header;
  };
  const Case cases[] = {
      {0, std::string("\x81\x00", 2)},
      {125, "\x81\x7d"},
      {126, std::string("\x81\x7e\x00\x7e", 4)},
      {65535, "\x81\x7e\xff\xff"},
      {65536, std::string("\x81\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
  };
  for (const auto& c : cases) {
    const std::string payload(c.n, 'p');
    auto f = WireFrame::text(payload);
    const std::string& header = c.header;
    EXPECT_EQ(f->wire().substr(0, header.size()), header) << c.n;
    EXPECT_EQ(f->payload(), payload) << c.n;
    EXPECT_EQ(f->size(), header.size() + c.n) << c.n;
  }
}

// A queue is bounded by bytes alone: a reading socket behind which many
// small frames wait (a storm of presence events) is not closed for their
// number. Passing the byte bound overflows it, empties it and refuses what
// follows.
TEST(Outbox, BoundedByBytesNotByFrames) {
  boost::asio::io_context io;
  auto out = std::make_shared<Outbox>(io.get_executor(), OutboxLimits{});
  for (int i = 0; i < 5000; ++i) ASSERT_TRUE(out->push(std::string_view(R"({"type":"presence"})"))) << i;
  EXPECT_FALSE(out->overflowed());
  std::size_t got = 0;
  for (std::vector<Frame> batch; out->take(batch, 64 * 1024, 1024).frames > 0; batch.clear()) got += batch.size();
  EXPECT_EQ(got, 5000u);

  auto bytes = std::make_shared<Outbox>(io.get_executor(), OutboxLimits{12});
  EXPECT_TRUE(bytes->push(std::string(10, 'x')));  // 12 bytes on the wire
  EXPECT_FALSE(bytes->push(std::string("y")));
  EXPECT_TRUE(bytes->overflowed());
  EXPECT_EQ(bytes->bytes(), 0u);
  EXPECT_FALSE(bytes->push(std::string("z")));
}

// One event pushed to two sockets' queues is one buffer: each writer takes
// the very bytes the other does, not a copy.
TEST(Outbox, SocketsShareOneFrame) {
  boost::asio::io_context io;
  auto a = std::make_shared<Outbox>(io.get_executor(), OutboxLimits{});
  auto b = std::make_shared<Outbox>(io.get_executor(), OutboxLimits{});
  auto frame = WireFrame::text(R"({"type":"text"})");
  ASSERT_TRUE(a->push(frame));
  ASSERT_TRUE(b->push(frame));
  std::vector<Frame> from_a, from_b;
  a->take(from_a, 1 << 20, 16);
  b->take(from_b, 1 << 20, 16);
  ASSERT_EQ(from_a.size(), 1u);
  ASSERT_EQ(from_b.size(), 1u);
  EXPECT_EQ(from_a[0]->wire().data(), from_b[0]->wire().data());
  EXPECT_EQ(from_a[0]->wire().data(), frame->wire().data());
}

// A batch stops at its byte bound (one frame at least) and its frame bound;
// the rest stays queued, in order.
TEST(Outbox, TakeStopsAtItsBounds) {
  boost::asio::io_context io;
  auto out = std::make_shared<Outbox>(io.get_executor(), OutboxLimits{});
  for (int i = 0; i < 10; ++i) out->push(std::string(98, static_cast<char>('0' + i)));  // 100 bytes each
  std::vector<Frame> got;
  EXPECT_EQ(out->take(got, 50, 100).frames, 1u);   // too small for one: still one
  EXPECT_EQ(out->take(got, 350, 100).frames, 3u);  // by bytes
  EXPECT_EQ(out->take(got, 10000, 2).frames, 0u);  // `got` already holds more than 2
  got.clear();
  EXPECT_EQ(out->take(got, 10000, 2).frames, 2u);
  EXPECT_EQ(got[0]->payload()[0], '4');
  EXPECT_EQ(out->bytes(), 400u);
}

// A writer that found its queue empty is idle: the next push, from any
// thread, calls its ready hook on its executor once; a close does too, and
// the frames before it are still taken.
TEST(Outbox, ReadyHookWakesAnIdleWriter) {
  boost::asio::io_context io;
  auto out = std::make_shared<Outbox>(io.get_executor(), OutboxLimits{});
  std::vector<std::string> got;
  bool closed = false;
  int wakes = 0;
  auto drain = [&] {
    ++wakes;
    std::vector<Frame> batch;
    for (;;) {
      auto t = out->take(batch, 1 << 20, 1024);
      if (t.frames == 0) {
        closed = t.closed;
        break;
      }
    }
    for (const auto& f : batch) got.emplace_back(f->payload());
  };
  out->on_ready(drain);
  drain();  // finds nothing: idle
  std::thread pusher([&] {
    for (int i = 0; i < 100; ++i) out->push(std::string_view(std::to_string(i)));
    out->close();
  });
  pusher.join();
  io.run();
  EXPECT_EQ(wakes, 2);  // the start, and one wake for all of it
  ASSERT_EQ(got.size(), 100u);
  EXPECT_EQ(got.front(), "0");
  EXPECT_EQ(got.back(), "99");
  EXPECT_TRUE(closed);
}

}  // namespace
}  // namespace davrel::realtime
