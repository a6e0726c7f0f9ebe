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
#include "domains/channels/ids.hpp"
#include "domains/ids.hpp"
#include "domains/realtime/state/voice.hpp"

#include <boost/json/object.hpp>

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

// ---- client messages --------------------------------------------------------

enum class PresenceStatus { online, away, busy, invisible, offline };
std::string_view to_text(PresenceStatus s);

// What a subscription names, and what a voice join or leave names: the
// client message and the action it becomes carry the same fields.
struct VantleRef {
  VantleId vantle_id;
};
BOOST_DESCRIBE_STRUCT(VantleRef, (), (vantle_id))
struct VoiceVantleRef {
  VantleId vantle_id;
  VoiceVantleId voice_vantle_id;
};
BOOST_DESCRIBE_STRUCT(VoiceVantleRef, (), (vantle_id, voice_vantle_id))

namespace msg {
// Each kind with its "type" value.
struct Text {
  static constexpr std::string_view kType = "text";
  VantleId vantle_id;
  TextVantleId text_vantle_id;
  std::string content;
};
struct TextEdit {
  static constexpr std::string_view kType = "text_edit";
  VantleId vantle_id;
  TextVantleId text_vantle_id;
  MessageId message_id;
  std::string content;
};
struct TextDelete {
  static constexpr std::string_view kType = "text_delete";
  VantleId vantle_id;
  TextVantleId text_vantle_id;
  MessageId message_id;
};
struct Typing {
  static constexpr std::string_view kType = "typing";
  VantleId vantle_id;
  TextVantleId text_vantle_id;
};
struct Presence {
  static constexpr std::string_view kType = "presence";
  PresenceStatus status = PresenceStatus::online;
};
struct Subscribe : VantleRef {
  static constexpr std::string_view kType = "subscribe";
};
struct Unsubscribe : VantleRef {
  static constexpr std::string_view kType = "unsubscribe";
};
struct VoiceJoin : VoiceVantleRef {
  static constexpr std::string_view kType = "voice_join";
};
struct VoiceLeave : VoiceVantleRef {
  static constexpr std::string_view kType = "voice_leave";
};
struct VoiceMute {
  static constexpr std::string_view kType = "voice_mute";
  VoiceVantleId voice_vantle_id;
  bool muted = false;
};
struct VoiceDeafen {
  static constexpr std::string_view kType = "voice_deafen";
  VoiceVantleId voice_vantle_id;
  bool deafened = false;
};
struct VoiceCamera {
  static constexpr std::string_view kType = "voice_camera";
  VoiceVantleId voice_vantle_id;
  bool on = false;
};
struct VoiceScreenShare {
  static constexpr std::string_view kType = "voice_screen_share";
  VoiceVantleId voice_vantle_id;
  bool active = false;
};
// The wire shapes of the kinds with fields.
BOOST_DESCRIBE_STRUCT(Text, (), (vantle_id, text_vantle_id, content))
BOOST_DESCRIBE_STRUCT(TextEdit, (), (vantle_id, text_vantle_id, message_id, content))
BOOST_DESCRIBE_STRUCT(TextDelete, (), (vantle_id, text_vantle_id, message_id))
BOOST_DESCRIBE_STRUCT(Typing, (), (vantle_id, text_vantle_id))
BOOST_DESCRIBE_STRUCT(Subscribe, (VantleRef), ())
BOOST_DESCRIBE_STRUCT(Unsubscribe, (VantleRef), ())
BOOST_DESCRIBE_STRUCT(VoiceJoin, (VoiceVantleRef), ())
BOOST_DESCRIBE_STRUCT(VoiceLeave, (VoiceVantleRef), ())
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
  MessageId id;
  TextVantleId text_vantle_id;
  UserId author_id;
  std::string content;
};
// Edits and deletions name the message's own text vantle, as stored.
struct Edit {
  MessageId message_id;
  TextVantleId text_vantle_id;
  std::string content;
};
struct Delete {
  MessageId message_id;
  TextVantleId text_vantle_id;
};
struct Subscribe : VantleRef {};
struct Unsubscribe : VantleRef {};
struct VoiceJoin : VoiceVantleRef {};
struct VoiceLeave : VoiceVantleRef {};
enum class Flag { muted, deafened, camera_on, screen_sharing };
struct VoiceFlag {
  VoiceVantleId voice_vantle_id;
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
std::vector<Action> process_client_message(ClientMessage message, UserId user_id, std::string_view username);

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
