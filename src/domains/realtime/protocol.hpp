#pragma once
// The JSON messages of the realtime gateway, the NATS subjects they travel
// on, and the step that turns one client message into the actions the
// connection carries out. Nothing here does input or output.
//
// The server reads only client messages and writes only server messages;
// the bytes of a written server message serve both as a WebSocket text
// frame and as a NATS payload, and forwarded payloads are never re-parsed.
#include <boost/describe.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"
#include "domains/realtime/state/voice.hpp"

#include <boost/json/object.hpp>

namespace davrel::realtime {

// ---- subjects ---------------------------------------------------------------

namespace subjects {
std::string text(const Uuid& vantle, const Uuid& text_vantle);
std::string text_edit(const Uuid& vantle, const Uuid& text_vantle);
std::string text_delete(const Uuid& vantle, const Uuid& text_vantle);
std::string typing(const Uuid& vantle, const Uuid& text_vantle);
std::string presence(const Uuid& user);
std::string voice(const Uuid& vantle, const Uuid& voice_vantle);
// A vantle's system notices: "orvo.system.vantle.{vantle}.{action}".
std::string system(const Uuid& vantle, std::string_view action);
// What a connection subscribed to a vantle listens to, in this order: its
// text messages, typing notices, system notices, and everyone's presence.
std::vector<std::string> vantle_patterns(const Uuid& vantle);
inline constexpr std::string_view kAllPresence = "orvo.presence.>";
// A pair's direct messages: "orvo.dm.{user_a}.{user_b}", the smaller id
// first, so both directions share one subject.
std::string dm(const Uuid& user_a, const Uuid& user_b);
}  // namespace subjects

// A `system` notice about a vantle, as every instance forwards it:
// {"type":"system","vantle_id":…,"event":…,"data":…}.
std::string system_notice(const Uuid& vantle, std::string_view event, const boost::json::object& data);

// A sent direct message as published on its pair's subject: a compact
// object with `content`, `created_at`, `id`, `recipient_id`, `sender_id`,
// `sender_username` in that order. It carries no "type": the gateway does
// not forward it, it is for other subscribers of the NATS server.
std::string dm_event(const Uuid& id, const Uuid& sender, std::string_view sender_username, const Uuid& recipient,
                     std::string_view content, Timestamp created_at);

// ---- client messages --------------------------------------------------------

enum class PresenceStatus { online, away, busy, invisible, offline };
std::string_view to_text(PresenceStatus s);

namespace msg {
struct Text {
  Uuid vantle_id, text_vantle_id;
  std::string content;
};
struct TextEdit {
  Uuid vantle_id, text_vantle_id, message_id;
  std::string content;
};
struct TextDelete {
  Uuid vantle_id, text_vantle_id, message_id;
};
struct Typing {
  Uuid vantle_id, text_vantle_id;
};
struct Presence {
  PresenceStatus status = PresenceStatus::online;
};
struct Subscribe {
  Uuid vantle_id;
};
struct Unsubscribe {
  Uuid vantle_id;
};
struct VoiceJoin {
  Uuid vantle_id, voice_vantle_id;
};
struct VoiceLeave {
  Uuid vantle_id, voice_vantle_id;
};
struct VoiceMute {
  Uuid voice_vantle_id;
  bool muted = false;
};
struct VoiceDeafen {
  Uuid voice_vantle_id;
  bool deafened = false;
};
struct VoiceCamera {
  Uuid voice_vantle_id;
  bool on = false;
};
struct VoiceScreenShare {
  Uuid voice_vantle_id;
  bool active = false;
};
// The wire shapes of the kinds with fields.
BOOST_DESCRIBE_STRUCT(Text, (), (vantle_id, text_vantle_id, content))
BOOST_DESCRIBE_STRUCT(TextEdit, (), (vantle_id, text_vantle_id, message_id, content))
BOOST_DESCRIBE_STRUCT(TextDelete, (), (vantle_id, text_vantle_id, message_id))
BOOST_DESCRIBE_STRUCT(Typing, (), (vantle_id, text_vantle_id))
BOOST_DESCRIBE_STRUCT(Subscribe, (), (vantle_id))
BOOST_DESCRIBE_STRUCT(Unsubscribe, (), (vantle_id))
BOOST_DESCRIBE_STRUCT(VoiceJoin, (), (vantle_id, voice_vantle_id))
BOOST_DESCRIBE_STRUCT(VoiceLeave, (), (vantle_id, voice_vantle_id))
BOOST_DESCRIBE_STRUCT(VoiceMute, (), (voice_vantle_id, muted))
BOOST_DESCRIBE_STRUCT(VoiceDeafen, (), (voice_vantle_id, deafened))
BOOST_DESCRIBE_STRUCT(VoiceCamera, (), (voice_vantle_id, on))
BOOST_DESCRIBE_STRUCT(VoiceScreenShare, (), (voice_vantle_id, active))
}  // namespace msg

using ClientMessage = std::variant<msg::Text, msg::TextEdit, msg::TextDelete, msg::Typing, msg::Presence,
                                   msg::Subscribe, msg::Unsubscribe, msg::VoiceJoin, msg::VoiceLeave,
                                   msg::VoiceMute, msg::VoiceDeafen, msg::VoiceCamera, msg::VoiceScreenShare>;

// One text frame → one message. The member "type" may stand anywhere and
// must occur once; members the chosen kind does not declare are ignored;
// every declared field is required, once, with its exact JSON type. The
// error is the detail text of the refusal.
Result<ClientMessage, std::string> read_client_message(std::string_view text);

// ---- server messages (written as JSON, "type" first) ------------------------

namespace event {
std::string text(const Uuid& id, const Uuid& vantle, const Uuid& text_vantle, const Uuid& author,
                 std::string_view author_username, std::string_view content, Timestamp created_at);
std::string text_edit(const Uuid& message, const Uuid& vantle, const Uuid& text_vantle, std::string_view content,
                      Timestamp edited_at);
std::string text_delete(const Uuid& message, const Uuid& vantle, const Uuid& text_vantle);
std::string typing(const Uuid& vantle, const Uuid& text_vantle, const Uuid& user, std::string_view username);
std::string presence(const Uuid& user, std::string_view username, PresenceStatus status);
std::string error(std::uint16_t code, std::string_view message);
std::string voice_state(const Uuid& voice_vantle, const std::vector<VoiceParticipant>& participants);
std::string voice_user_joined(const Uuid& voice_vantle, const VoiceParticipant& participant);
std::string voice_user_left(const Uuid& voice_vantle, const Uuid& user);
std::string voice_user_update(const Uuid& voice_vantle, const VoiceParticipant& participant);
}  // namespace event

// ---- processing -------------------------------------------------------------

namespace action {
struct Publish {
  std::string subject;
  std::string payload;
};
struct Reply {
  std::string frame;
};
struct Persist {
  Uuid id, text_vantle_id, author_id;
  std::string content;
};
struct Edit {
  Uuid message_id;
  std::string content;
};
struct Delete {
  Uuid message_id;
};
struct Subscribe {
  Uuid vantle_id;
};
struct Unsubscribe {
  Uuid vantle_id;
};
struct VoiceJoin {
  Uuid vantle_id, voice_vantle_id;
};
struct VoiceLeave {
  Uuid vantle_id, voice_vantle_id;
};
enum class Flag { muted, deafened, camera_on, screen_sharing };
struct VoiceFlag {
  Uuid voice_vantle_id;
  Flag flag;
  bool value;
};
}  // namespace action

using Action = std::variant<action::Publish, action::Reply, action::Persist, action::Edit, action::Delete,
                            action::Subscribe, action::Unsubscribe, action::VoiceJoin, action::VoiceLeave,
                            action::VoiceFlag>;

// What one message means, in the order to carry it out. The caller has run
// its checks and put the real vantle ids into the message. A store, edit or
// delete is followed by the Publish of its event, which the caller makes
// only when the statement succeeded.
std::vector<Action> process_client_message(ClientMessage message, const Uuid& user_id, std::string_view username);

// Unicode White_Space at both ends removed, nothing left.
bool is_blank(std::string_view utf8);
// The most a chat message holds, sent or edited, over the socket or over
// HTTP: 10,000 bytes of UTF-8, counted as posts and direct messages count
// theirs (the text says characters, as theirs does).
inline constexpr std::size_t kMaxMessageBytes = 10000;
inline constexpr std::string_view kMessageTooLongText = "Message cannot exceed 10000 characters";
// More than kMaxMessageBytes bytes.
bool too_long(std::string_view utf8);
// Content a text message may carry (not blank, no U+0000, not too long); any
// other content is refused by process_client_message after the channel's
// own refusals.
bool text_content_acceptable(std::string_view utf8);

}  // namespace davrel::realtime
