#pragma once
// The client messages of the realtime gateway, and the step that turns one
// into the actions the connection carries out. Nothing here does input or
// output. The server reads only client messages and writes only server
// messages, whose bytes and NATS subjects are in events/events.hpp.
#include <boost/describe.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.hpp"
#include "domains/ids.hpp"
#include "domains/realtime/events/events.hpp"
#include "domains/realtime/events/publish.hpp"

namespace davrel::realtime {

// ---- client messages --------------------------------------------------------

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

// ---- processing -------------------------------------------------------------

namespace action {
struct Publish {
  std::string subject;
  std::string payload;
  // For the change of a chat message (its creation): its place in the
  // message's history, published with it.
  std::optional<MessageChange> change = std::nullopt;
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
// Edits and deletions name the message's own vantle and text vantle, as
// stored. Each announces itself, from the changed row, only when it changed
// one (there is no Publish after it).
struct Edit {
  MessageId message_id;
  VantleId vantle_id;
  TextVantleId text_vantle_id;
  std::string content;
};
struct Delete {
  MessageId message_id;
  VantleId vantle_id;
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
// its checks and put the real vantle ids into the message. A store is
// followed by the Publish of its event, which the caller makes only when the
// statement succeeded; an edit or delete announces itself.
std::vector<Action> process_client_message(ClientMessage message, UserId user_id, std::string_view username);

// Content a text message may carry (not blank, no U+0000, not too long: the
// rules of domains/channels/message_rules.hpp); any
// other content is refused by process_client_message after the channel's
// own refusals.
bool text_content_acceptable(std::string_view utf8);

}  // namespace davrel::realtime
