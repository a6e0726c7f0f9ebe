// The server messages' bytes, without services.
#include "domains/realtime/events/events.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>
#include <vector>

#include "domains/realtime/sample_ids.hpp"

namespace davrel::realtime {
namespace {

using namespace sample;

// Each builder's output is compared as a whole string, so a change in key order, spacing or
// escaping fails even when the JSON stays equivalent.
TEST(ServerMessages, WrittenCompactWithTypeFirstInOrder) {
  EXPECT_EQ(event::error(400, "bad \"x\"\n"), R"({"type":"error","code":400,"message":"bad \"x\"\n"})");
  // The flags alternate so that swapping two neighbouring ones changes the expected text.
  VoiceParticipant p{id_of<UserId>(kV), "ann", true, false, true, false};
  EXPECT_EQ(event::voice_user_joined(id_of<VoiceVantleId>(kT), p),
            R"({"type":"voice_user_joined","voice_vantle_id":")" + kT + R"(","participant":{"user_id":")" + kV +
                R"(","username":"ann","muted":true,"deafened":false,"screen_sharing":true,"camera_on":false}})");
  EXPECT_EQ(event::presence(id_of<UserId>(kV), "é", PresenceStatus::busy),
            R"({"type":"presence","user_id":")" + kV + R"(","username":"é","status":"busy"})");
}

TEST(ServerMessages, InvalidUtf8IsRepairedSoEveryEventParses) {
  // Whatever text an event is given, it is written as valid JSON: each
  // broken UTF-8 sequence becomes U+FFFD.
  const std::string broken = "a\xFF\xC3" "b";
  const auto user = id_of<UserId>(kV);
  const std::vector<std::string> events = {
      event::presence(user, broken, PresenceStatus::online),
      event::voice_state(id_of<VoiceVantleId>(kT), {VoiceParticipant{user, broken}}),
      dm_event(user.uuid(), user, broken, user, broken, Timestamp{}),
  };
  for (const auto& e : events) {
    boost::system::error_code ec;
    // With an error code, parse reports bad JSON without throwing, so the remaining events are
    // still checked.
    boost::json::parse(e, ec);
    EXPECT_FALSE(ec) << e;
    EXPECT_EQ(e.find("\xFF"), std::string::npos);
    // 0xFF and the lone lead byte 0xC3 give one U+FFFD each, and the b survives. The literal is
    // split because b is a hex digit and would extend the \xBD escape.
    EXPECT_NE(e.find("a\xEF\xBF\xBD\xEF\xBF\xBD" "b"), std::string::npos) << e;
  }
}

}  // namespace
}  // namespace davrel::realtime
