// Voice rooms, the end of a connection, and kick or ban notices.
#include <gtest/gtest.h>

#include <libpq-fe.h>

#include <thread>

#include "domains/realtime/world.hpp"

namespace davrel::test {
namespace {

// A JSON string comes back without its quotes, any other value as its serialized text, so a
// boolean true can be compared with "true".
std::string s(const boost::json::value& v) {
  return v.is_string() ? std::string(v.get_string()) : boost::json::serialize(v);
}

// The tests of the suite share one World, built before the first and destroyed after the last.
// Each makes its own users and vantles, so participant counts of one test are not disturbed by
// another.
class Voice : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { world_ = std::make_unique<World>(); }
  static void TearDownTestSuite() { world_.reset(); }
  World& w() { return *world_; }

  static std::string join(const std::string& vantle, const std::string& room) {
    return R"({"type":"voice_join","vantle_id":")" + vantle + R"(","voice_vantle_id":")" + room + "\"}";
  }
  static std::string leave(const std::string& vantle, const std::string& room) {
    return R"({"type":"voice_leave","vantle_id":")" + vantle + R"(","voice_vantle_id":")" + room + "\"}";
  }
  static std::string mute(const std::string& room, bool on) {
    return R"({"type":"voice_mute","voice_vantle_id":")" + room + R"(","muted":)" + (on ? "true" : "false") + "}";
  }
  // Tests compare this with the whole text of a received frame. Boost.JSON keeps keys in insertion
  // order, so type, code, message must stay in this order.
  static std::string error(int code, const std::string& message) {
    return boost::json::serialize(boost::json::object{{"type", "error"}, {"code", code}, {"message", message}});
  }

  static inline std::unique_ptr<World> world_;
};

TEST_F(Voice, JoinFlagsAndLeave) {
  auto ann = w().user("ann");
  auto bob = w().user("bob");
  auto out = w().user("out");
  auto v = w().vantle(ann);
  auto other = w().vantle(ann);
  w().add_member(v, bob);
  auto a = connect_as(w(), ann);
  auto b = connect_as(w(), bob);
  auto o = connect_as(w(), out);

  // connect_as() has already read the first presence frame, so the error has to be the very next
  // one; another frame before it would fail the comparison.
  o->send(join(v.id, v.voice_id));
  EXPECT_EQ(*o->next(), error(403, "Not a member of this vantle"));
  // Ann owns both vantles, so she passes the membership check and the 404 is about the room not
  // belonging to the vantle she names.
  a->send(join(v.id, other.voice_id));  // a room of another vantle
  EXPECT_EQ(*a->next(), error(404, "Voice vantle not found"));

  a->send(join(v.id, v.voice_id));
  auto st = a->next_of("voice_state");
  ASSERT_EQ(st["participants"].as_array().size(), 1u);
  EXPECT_EQ(s(st["participants"].as_array()[0].at("user_id")), ann.id.to_string());
  // Her own joining comes back through the room's subject.
  EXPECT_EQ(s(a->next_of("voice_user_joined")["participant"].at("username")), ann.username);

  b->send(join(v.id, v.voice_id));
  EXPECT_EQ(b->next_of("voice_state")["participants"].as_array().size(), 2u);
  // Ann's own voice_user_joined was read above, so the next one she gets is bob's.
  auto joined = a->next_of("voice_user_joined");
  EXPECT_EQ(s(joined["participant"].at("username")), bob.username);

  // Only the muted flag is sent, but the update carries both flags, the untouched one with its
  // current value.
  b->send(mute(v.voice_id, true));
  auto up = a->next_of("voice_user_update");
  EXPECT_EQ(s(up["user_id"]), bob.id.to_string());
  EXPECT_EQ(s(up["muted"]), "true");
  EXPECT_EQ(s(up["deafened"]), "false");
  EXPECT_EQ(w().instance().state.voice.get_participants(VoiceVantleId(*Uuid::parse(v.voice_id))).size(), 2u);

  b->send(mute(other.voice_id, true));  // not in that room: nothing
  EXPECT_TRUE(a->quiet(300ms, "voice_user_update"));

  // Leaving is announced on the room's own vantle, whatever the client names.
  b->send(leave(other.id, v.voice_id));
  EXPECT_EQ(s(a->next_of("voice_user_left")["user_id"]), bob.id.to_string());
  b->send(leave(v.id, v.voice_id));  // no longer in the room: nothing
  EXPECT_TRUE(a->quiet(300ms, "voice_user_left"));
  EXPECT_EQ(w().instance().state.voice.participant_count(VoiceVantleId(*Uuid::parse(v.voice_id))), 1u);
}

// The room takes two and six users ask for it. All joins are sent before any answer is read, so
// that they can overlap; a check of the count made apart from the insertion could let a third one
// in.
TEST_F(Voice, LimitHoldsWhenManyJoinAtOnce) {
  auto owner = w().user("own");
  auto v = w().vantle(owner, 2);
  std::vector<std::unique_ptr<WsClient>> clients;
  for (int i = 0; i < 6; ++i) {
    auto u = w().user("v");
    w().add_member(v, u);
    clients.push_back(connect_as(w(), u));
  }
  for (auto& c : clients) c->send(join(v.id, v.voice_id));
  int states = 0, full = 0;
  for (auto& c : clients) {
    for (;;) {
      // Frames of other types, such as the joining of another user, are passed over. On a timeout
      // next_json() records a failure and returns an empty object, which ends the loop, so a lost
      // answer cannot hang the test.
      auto f = c->next_json();
      if (f.empty()) break;
      if (f["type"] == "voice_state") {
        ++states;
        break;
      }
      if (f["type"] == "error") {
        EXPECT_EQ(s(f["message"]), "Voice vantle is full");
        ++full;
        break;
      }
    }
  }
  EXPECT_EQ(states, 2);
  EXPECT_EQ(full, 4);
  // The server's own count is checked too: a refused join must leave no participant behind.
  EXPECT_EQ(w().instance().state.voice.participant_count(VoiceVantleId(*Uuid::parse(v.voice_id))), 2u);
}

TEST_F(Voice, ConnectionEndLeavesRoomsThenGoesOffline) {
  auto ann = w().user("ann");
  auto v = w().vantle(ann);
  const std::string room2 =
      w().sql("INSERT INTO voice_vantles (vantle_id, name) VALUES ('" + v.id + "', 'two') RETURNING id");
  // Subscribed before anything happens, since NATS does not replay what was published earlier. The
  // pattern matches every subject below "orvo.", so the loop further down has to pick out ann's
  // events.
  auto watch = w().listen("orvo.>");
  auto first = connect_as(w(), ann);
  auto second = connect_as(w(), ann);
  first->send(join(v.id, v.voice_id));
  first->next_of("voice_state");
  first->send(join(v.id, room2));
  first->next_of("voice_state");

  // The user's other connection ends: the rooms joined through the first
  // are left all the same, then the user is announced offline.
  second->close();
  std::vector<std::string> seen;
  // Each wait is up to 2 s, and the loop ends at the offline notice. A room left only after that
  // notice would be absent from `seen`, so the comparison below checks the order as well as the
  // number.
  while (auto m = w().next(watch, 2s)) {
    // Other tests share the server: their events (some deliberately not
    // valid JSON) and their users are passed over.
    boost::system::error_code ec;
    auto parsed = boost::json::parse(m->data, ec);
    if (ec || !parsed.is_object()) continue;
    auto o = parsed.as_object();
    // operator[] adds a null for an absent key, so an event without a user_id compares unequal and
    // is skipped instead of throwing.
    if (o["user_id"] != boost::json::value(ann.id.to_string())) continue;
    std::string type = s(o["type"]);
    if (type == "voice_user_left" || (type == "presence" && o["status"] == "offline")) seen.push_back(type);
    if (type == "presence" && o["status"] == "offline") break;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"voice_user_left", "voice_user_left", "presence"}));
  EXPECT_EQ(w().instance().state.voice.participant_count(VoiceVantleId(*Uuid::parse(v.voice_id))), 0u);
  EXPECT_EQ(w().instance().state.voice.participant_count(VoiceVantleId(*Uuid::parse(room2))), 0u);
}

TEST_F(Voice, KickedOrBannedUserStopsReceivingTheVantle) {
  struct Case {
    std::string word, event;
  };
  // `word` is the last part of the NATS subject, `event` the name inside the payload; both notices
  // must have the same effect.
  for (const auto& c : std::vector<Case>{{"kick", "member_kicked"}, {"ban", "member_banned"}}) {
    SCOPED_TRACE(c.event);
    auto ann = w().user("ann");
    auto bob = w().user("bob");
    auto v = w().vantle(ann);
    w().add_member(v, bob);
    auto a = connect_as(w(), ann);
    auto b = connect_as(w(), bob);
    subscribe(*a, v);
    subscribe(*b, v);
    a->send(join(v.id, v.voice_id));
    a->next_of("voice_state");
    b->send(join(v.id, v.voice_id));
    b->next_of("voice_state");
    auto notice = [&](const Uuid& who) {
      return boost::json::serialize(boost::json::object{
          {"type", "system"},
          {"vantle_id", v.id},
          {"event", c.event},
          {"data", boost::json::object{{"by", ann.id.to_string()}, {"user_id", who.to_string()}}}});
    };
    const std::string subject = "orvo.system.vantle." + v.id + "." + c.word;
    const std::string typing =
        R"({"type":"typing","vantle_id":")" + v.id + R"(","text_vantle_id":")" + v.text_id + "\"}";

    // A notice about someone else changes nothing for bob.
    w().publish(subject, notice(Uuid::random_v4()));
    EXPECT_EQ(s(b->next_of("system")["event"]), c.event);
    a->send(typing);
    // This shows bob is still subscribed. It also takes the frame off his connection, where the
    // quiet check below would otherwise find it.
    b->next_of("typing");

    w().publish(subject, notice(bob.id.uuid()));
    // Bob still receives the notice that removes him; only what follows it is withheld. Ann learns
    // through voice_user_left that he was taken out of the room too.
    EXPECT_EQ(s(b->next_of("system")["data"].at("user_id")), bob.id.to_string());
    EXPECT_EQ(s(a->next_of("voice_user_left")["user_id"]), bob.id.to_string());
    a->send(typing);
    a->next_of("typing");
    EXPECT_TRUE(b->quiet(500ms, "typing"));
    EXPECT_EQ(w().instance().state.voice.participant_count(VoiceVantleId(*Uuid::parse(v.voice_id))), 1u);
  }
}

// Checks that the ban takes effect where events are forwarded, not only once the connection gets
// round to unsubscribing. The lock keeps bob's connection busy for as long as the test needs.
TEST_F(Voice, ABanStopsTheVantlesEventsAtOnceWhileAFrameIsStillHandled) {
  auto ann = w().user("ann");
  auto bob = w().user("bob");
  auto v = w().vantle(ann);
  w().add_member(v, bob);
  auto b = connect_as(w(), bob);
  subscribe(*b, v);

  // Bob's message waits on a lock of the messages table, so his connection
  // is busy when the ban arrives and cannot unsubscribe yet.
  PGconn* locker = PQconnectdb(w().h().db().url().c_str());
  ASSERT_EQ(PQstatus(locker), CONNECTION_OK);
  // LOCK TABLE needs a transaction block and holds until its end. ACCESS EXCLUSIVE conflicts with
  // every other lock mode, so the insertion of bob's message waits for the ROLLBACK below.
  PQclear(PQexec(locker, "BEGIN"));
  PGresult* locked = PQexec(locker, "LOCK TABLE messages IN ACCESS EXCLUSIVE MODE");
  ASSERT_EQ(PQresultStatus(locked), PGRES_COMMAND_OK) << PQerrorMessage(locker);
  PQclear(locked);
  b->send(R"({"type":"text","vantle_id":")" + v.id + R"(","text_vantle_id":")" + v.text_id +
          R"(","content":"hi"})");
  // Gives the server time to take up the message and reach the lock before the ban is published.
  std::this_thread::sleep_for(300ms);

  const std::string notice = R"({"type":"system","vantle_id":")" + v.id +
                             R"(","event":"member_banned","data":{"banned_by":")" + ann.id.to_string() +
                             R"(","user_id":")" + bob.id.to_string() + "\"}}";
  w().publish("orvo.system.vantle." + v.id + ".ban", notice);
  EXPECT_EQ(b->next_of("system"), boost::json::parse(notice).as_object());
  // Published straight to NATS because ann has no connection in this test. Bob's connection is
  // still blocked at this point, so the silence cannot come from an unsubscription it made after
  // the ban.
  w().publish("orvo.typing.vantle." + v.id + "." + v.text_id,
              R"({"type":"typing","vantle_id":")" + v.id + R"(","text_vantle_id":")" + v.text_id +
                  R"(","user_id":")" + ann.id.to_string() + R"(","username":"ann"})");
  EXPECT_TRUE(b->quiet(500ms, "typing"));

  PQclear(PQexec(locker, "ROLLBACK"));
  PQfinish(locker);
  // His own message, stored and published once the lock is gone, no
  // longer reaches him either.
  EXPECT_TRUE(b->quiet(1000ms, "text"));
}

}  // namespace
}  // namespace davrel::test
