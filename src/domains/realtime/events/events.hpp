#pragma once
// The NATS subjects of the realtime events and the bytes of every server
// message, written as JSON with "type" first. The gateway and the routes
// that announce their writes publish them; nothing here does input or
// output but the publish itself (publish.hpp).
//
// The bytes of a written server message serve both as a WebSocket text
// frame and as a NATS payload, and forwarded payloads are never re-parsed.
#include <boost/json/object.hpp>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/time.hpp"
#include "common/uuid.hpp"
#include "domains/ids.hpp"
#include "domains/realtime/state/voice.hpp"

namespace davrel::realtime {

// ---- subjects ---------------------------------------------------------------

namespace subjects {
std::string text(VantleId vantle, TextVantleId text_vantle);
std::string text_edit(VantleId vantle, TextVantleId text_vantle);
std::string text_delete(VantleId vantle, TextVantleId text_vantle);
std::string typing(VantleId vantle, TextVantleId text_vantle);
std::string presence(UserId user);
std::string voice(VantleId vantle, VoiceVantleId voice_vantle);
// A vantle's system notices: "orvo.system.vantle.{vantle}.{action}".
std::string system(VantleId vantle, std::string_view action);
// What a connection subscribed to a vantle listens to, in this order: its
// text messages, typing notices, system notices, and everyone's presence.
std::vector<std::string> vantle_patterns(VantleId vantle);
inline constexpr std::string_view kAllPresence = "orvo.presence.>";
// A pair's direct messages: "orvo.dm.{user_a}.{user_b}", the smaller id
// first, so both directions share one subject.
std::string dm(UserId user_a, UserId user_b);
}  // namespace subjects

// A `system` notice about a vantle, as every instance forwards it:
// {"type":"system","vantle_id":…,"event":…,"data":…}.
std::string system_notice(VantleId vantle, std::string_view event, const boost::json::object& data);

// A sent direct message as published on its pair's subject: a compact
// object with `content`, `created_at`, `id`, `recipient_id`, `sender_id`,
// `sender_username` in that order. It carries no "type": the gateway does
// not forward it, it is for other subscribers of the NATS server. `id` is
// the direct message's (its type belongs to the social domain).
std::string dm_event(const Uuid& id, UserId sender, std::string_view sender_username, UserId recipient,
                     std::string_view content, Timestamp created_at);

// ---- presence ---------------------------------------------------------------

enum class PresenceStatus { online, away, busy, invisible, offline };
// The wire names, in the order of the enumerators.
inline constexpr std::array<std::string_view, 5> kPresenceStatusTexts = {"online", "away", "busy", "invisible",
                                                                         "offline"};
constexpr std::string_view to_text(PresenceStatus s) { return kPresenceStatusTexts[static_cast<std::size_t>(s)]; }

// ---- server messages (written as JSON, "type" first) ------------------------

namespace event {
std::string text(MessageId id, VantleId vantle, TextVantleId text_vantle, UserId author,
                 std::string_view author_username, std::string_view content, Timestamp created_at);
std::string text_edit(MessageId message, VantleId vantle, TextVantleId text_vantle, std::string_view content,
                      Timestamp edited_at);
std::string text_delete(MessageId message, VantleId vantle, TextVantleId text_vantle);
std::string typing(VantleId vantle, TextVantleId text_vantle, UserId user, std::string_view username);
std::string presence(UserId user, std::string_view username, PresenceStatus status);
std::string error(std::uint16_t code, std::string_view message);
std::string voice_state(VoiceVantleId voice_vantle, const std::vector<VoiceParticipant>& participants);
std::string voice_user_joined(VoiceVantleId voice_vantle, const VoiceParticipant& participant);
std::string voice_user_left(VoiceVantleId voice_vantle, UserId user);
std::string voice_user_update(VoiceVantleId voice_vantle, const VoiceParticipant& participant);
}  // namespace event

}  // namespace davrel::realtime
