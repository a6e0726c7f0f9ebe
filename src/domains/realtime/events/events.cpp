/*
 * Builds NATS subject names and the JSON text of server events as plain strings, without input or
 * output and without shared state, so calls need no particular order. Subjects are put together
 * from fixed prefixes and id text, laid out so that the wildcard patterns a connection listens to
 * cover them. Typed events go through a small chained writer that opens the object with its type
 * and closes it at the end. Participant objects and direct messages are put together by hand,
 * because they carry no type member, and system notices are serialized by Boost.JSON.
 */
#include "domains/realtime/events/events.hpp"

#include <boost/json/serialize.hpp>

#include "json/json.hpp"

namespace davrel::realtime {

// ---- subjects ---------------------------------------------------------------

namespace subjects {
namespace {
std::string join(std::string_view prefix, const Uuid& a, const Uuid& b, std::string_view suffix = {}) {
  std::string s;
  // Two ids in the canonical 36-character form and the dot between them take 73 bytes, so 74
  // covers them and the appends need no second allocation.
  s.reserve(prefix.size() + 74 + suffix.size());
  s += prefix;
  s += a.to_string();
  s += '.';
  s += b.to_string();
  s += suffix;
  return s;
}
}  // namespace

std::string text(VantleId v, TextVantleId t) { return join("orvo.text.vantle.", v.uuid(), t.uuid()); }
// The suffix adds one more token, so a subscriber to the exact text subject does not receive
// edits, while one using the vantle's ">" pattern does.
std::string text_edit(VantleId v, TextVantleId t) { return join("orvo.text.vantle.", v.uuid(), t.uuid(), ".edit"); }
std::string text_delete(VantleId v, TextVantleId t) {
  return join("orvo.text.vantle.", v.uuid(), t.uuid(), ".delete");
}
std::string typing(VantleId v, TextVantleId t) { return join("orvo.typing.vantle.", v.uuid(), t.uuid()); }
std::string presence(UserId user) { return "orvo.presence." + user.to_string(); }
std::string voice(VantleId v, VoiceVantleId room) { return join("orvo.voice.vantle.", v.uuid(), room.uuid()); }
std::string system(VantleId v, std::string_view action) {
  return "orvo.system.vantle." + v.to_string() + "." + std::string(action);
}
// The ids are joined as given, not sorted: dm(a, b) and dm(b, a) are different subjects, so the
// caller must pass them in the agreed order.
std::string dm(UserId a, UserId b) { return join("orvo.dm.", a.uuid(), b.uuid()); }
// In NATS, ">" matches one or more trailing tokens, so the text pattern takes in new messages,
// edits and deletes alike. Voice subjects are not covered and need a subscription per room. The
// presence pattern does not depend on the vantle.
std::vector<std::string> vantle_patterns(VantleId v) {
  const auto id = v.to_string();
  return {"orvo.text.vantle." + id + ".>", "orvo.typing.vantle." + id + ".>", "orvo.system.vantle." + id + ".>",
          std::string(kAllPresence)};
}
}  // namespace subjects

std::string system_notice(VantleId vantle, std::string_view event, const boost::json::object& data) {
  // Boost.JSON keeps insertion order, so assigning "type" first puts it first in the output.
  boost::json::object msg;
  msg["type"] = "system";
  msg["vantle_id"] = vantle.to_string();
  msg["event"] = event;
  msg["data"] = data;
  return boost::json::serialize(msg);
}

// ---- server messages --------------------------------------------------------

namespace {

// A compact JSON object written member by member, in the order given.
class Writer {
 public:
  // Writing the type here means the object is never empty when a member follows, which is what
  // lets name() put a comma before each key.
  explicit Writer(std::string_view type) {
    out_.reserve(160);
    out_ += "{\"type\":";
    string(type);
  }
  Writer& str(std::string_view key, std::string_view v) {
    name(key);
    string(v);
    return *this;
  }
  template <class Tag>
  Writer& id(std::string_view key, Id<Tag> v) {
    name(key);
    out_ += '"';
    out_ += v.to_string();
    out_ += '"';
    return *this;
  }
  Writer& boolean(std::string_view key, bool v) {
    name(key);
    out_ += v ? "true" : "false";
    return *this;
  }
  Writer& number(std::string_view key, unsigned v) {
    name(key);
    out_ += std::to_string(v);
    return *this;
  }
  // The text goes in as it stands, so it must already be one complete JSON value, such as the
  // array built in voice_state().
  Writer& raw(std::string_view key, std::string_view json) {
    name(key);
    out_ += json;
    return *this;
  }
  // Closes the object and moves the buffer out, so it is the last call on a writer. For example,
  // Writer("error").number("code", 500).str("message", "x").done() gives
  // {"type":"error","code":500,"message":"x"}.
  std::string done() {
    out_ += '}';
    return std::move(out_);
  }

 private:
  // Keys are not escaped, so they must be plain names without quotes or backslashes.
  void name(std::string_view key) {
    out_ += ",\"";
    out_ += key;
    out_ += "\":";
  }
  void string(std::string_view v) { json::write_string(out_, v); }
  std::string out_;
};

// Has no type member, since it is nested as a value inside voice_state and voice_user_joined.
std::string participant_json(const VoiceParticipant& p) {
  std::string out = "{\"user_id\":\"" + p.user_id.to_string() + "\",\"username\":";
  json::write_string(out, p.username);
  out += ",\"muted\":";
  out += p.muted ? "true" : "false";
  out += ",\"deafened\":";
  out += p.deafened ? "true" : "false";
  out += ",\"screen_sharing\":";
  out += p.screen_sharing ? "true" : "false";
  out += ",\"camera_on\":";
  out += p.camera_on ? "true" : "false";
  out += '}';
  return out;
}

}  // namespace

std::string dm_event(const Uuid& id, UserId sender, std::string_view sender_username, UserId recipient,
                     std::string_view content, Timestamp created_at) {
  std::string out = "{\"content\":";
  // Message text and username go through write_string because users choose them; ids and times are
  // placed between literal quotes.
  json::write_string(out, content);
  out += ",\"created_at\":\"" + format_rfc3339(created_at) + "\"";
  out += ",\"id\":\"" + id.to_string() + "\"";
  out += ",\"recipient_id\":\"" + recipient.to_string() + "\"";
  out += ",\"sender_id\":\"" + sender.to_string() + "\"";
  out += ",\"sender_username\":";
  json::write_string(out, sender_username);
  out += '}';
  return out;
}

namespace event {

std::string text(MessageId id, VantleId vantle, TextVantleId text_vantle, UserId author,
                 std::string_view author_username, std::string_view content, Timestamp created_at) {
  return Writer("text")
      .id("id", id)
      .id("vantle_id", vantle)
      .id("text_vantle_id", text_vantle)
      .id("author_id", author)
      .str("author_username", author_username)
      .str("content", content)
      .str("created_at", format_rfc3339(created_at))
      .done();
}

std::string text_edit(MessageId message, VantleId vantle, TextVantleId text_vantle, std::string_view content,
                      Timestamp edited_at) {
  return Writer("text_edit")
      .id("message_id", message)
      .id("vantle_id", vantle)
      .id("text_vantle_id", text_vantle)
      .str("content", content)
      .str("edited_at", format_rfc3339(edited_at))
      .done();
}

std::string text_delete(MessageId message, VantleId vantle, TextVantleId text_vantle) {
  return Writer("text_delete").id("message_id", message).id("vantle_id", vantle).id("text_vantle_id", text_vantle).done();
}

std::string typing(VantleId vantle, TextVantleId text_vantle, UserId user, std::string_view username) {
  return Writer("typing")
      .id("vantle_id", vantle)
      .id("text_vantle_id", text_vantle)
      .id("user_id", user)
      .str("username", username)
      .done();
}

std::string presence(UserId user, std::string_view username, PresenceStatus status) {
  return Writer("presence").id("user_id", user).str("username", username).str("status", to_text(status)).done();
}

std::string error(std::uint16_t code, std::string_view message) {
  return Writer("error").number("code", code).str("message", message).done();
}

std::string voice_state(VoiceVantleId room, const std::vector<VoiceParticipant>& participants) {
  std::string list = "[";
  for (std::size_t i = 0; i < participants.size(); ++i) {
    // The comma goes before every element but the first; with no participants the list stays "[]".
    if (i) list += ',';
    list += participant_json(participants[i]);
  }
  list += ']';
  return Writer("voice_state").id("voice_vantle_id", room).raw("participants", list).done();
}

std::string voice_user_joined(VoiceVantleId room, const VoiceParticipant& p) {
  return Writer("voice_user_joined").id("voice_vantle_id", room).raw("participant", participant_json(p)).done();
}

std::string voice_user_left(VoiceVantleId room, UserId user) {
  return Writer("voice_user_left").id("voice_vantle_id", room).id("user_id", user).done();
}

// The flags sit directly in the event and the username is left out, unlike voice_user_joined,
// which nests the whole participant. All four flags are sent each time, not just the changed one.
std::string voice_user_update(VoiceVantleId room, const VoiceParticipant& p) {
  return Writer("voice_user_update")
      .id("voice_vantle_id", room)
      .id("user_id", p.user_id)
      .boolean("muted", p.muted)
      .boolean("deafened", p.deafened)
      .boolean("screen_sharing", p.screen_sharing)
      .boolean("camera_on", p.camera_on)
      .done();
}

}  // namespace event

}  // namespace davrel::realtime
