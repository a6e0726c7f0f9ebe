#include "domains/realtime/protocol.hpp"

#include <boost/json/serialize.hpp>

#include <array>
#include <optional>
#include <utility>

#include "common/overloaded.hpp"
#include "common/text.hpp"
#include "json/json.hpp"

namespace davrel::realtime {

// ---- subjects ---------------------------------------------------------------

namespace subjects {
namespace {
std::string join(std::string_view prefix, const Uuid& a, const Uuid& b, std::string_view suffix = {}) {
  std::string s;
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
std::string dm(UserId a, UserId b) { return join("orvo.dm.", a.uuid(), b.uuid()); }
std::vector<std::string> vantle_patterns(VantleId v) {
  const auto id = v.to_string();
  return {"orvo.text.vantle." + id + ".>", "orvo.typing.vantle." + id + ".>", "orvo.system.vantle." + id + ".>",
          std::string(kAllPresence)};
}
}  // namespace subjects

std::string system_notice(VantleId vantle, std::string_view event, const boost::json::object& data) {
  boost::json::object msg;
  msg["type"] = "system";
  msg["vantle_id"] = vantle.to_string();
  msg["event"] = event;
  msg["data"] = data;
  return boost::json::serialize(msg);
}

// ---- client messages --------------------------------------------------------

namespace {

constexpr std::array<std::string_view, 5> kStatusTexts = {"online", "away", "busy", "invisible", "offline"};

// The wire shapes: every field required; "type" and unknown members are
// ignored by the record reader, which refuses duplicates and wrong types.
struct TypeOnly {
  std::string type;
};
BOOST_DESCRIBE_STRUCT(TypeOnly, (), (type))
struct PresenceWire {
  std::string status;
};
BOOST_DESCRIBE_STRUCT(PresenceWire, (), (status))
}  // namespace

std::string_view to_text(PresenceStatus s) { return kStatusTexts[static_cast<std::size_t>(s)]; }

namespace {

// Nesting deeper than 127 arrays or objects (the message itself counting as
// the first) is refused, also inside members that are otherwise ignored.
bool too_deep(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '{' || c == '[') {
      if (++depth > 127) return true;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return false;
}

template <class T>
Result<ClientMessage, std::string> read_as(std::string_view text) {
  auto v = json::decode<T>(text);
  if (!v) return unexpected(std::move(v).error().message);
  return ClientMessage(std::move(*v));
}

Result<ClientMessage, std::string> read_presence(std::string_view text) {
  auto v = json::decode<PresenceWire>(text);
  if (!v) return unexpected(std::move(v).error().message);
  for (std::size_t i = 0; i < kStatusTexts.size(); ++i)
    if (v->status == kStatusTexts[i]) return ClientMessage(msg::Presence{static_cast<PresenceStatus>(i)});
  return unexpected("status: unknown variant `" + v->status +
                    "`, expected one of `online`, `away`, `busy`, `invisible`, `offline`");
}

template <class M>
Result<ClientMessage, std::string> read_kind(std::string_view text) {
  return read_as<M>(text);
}
template <>
Result<ClientMessage, std::string> read_kind<msg::Presence>(std::string_view text) {
  return read_presence(text);
}

using KindReader = Result<ClientMessage, std::string> (*)(std::string_view);
struct Kind {
  std::string_view type;
  KindReader read;
};

// Every kind of the variant, in its order.
template <std::size_t... I>
constexpr std::array<Kind, sizeof...(I)> kinds_of(std::index_sequence<I...>) {
  return {Kind{std::variant_alternative_t<I, ClientMessage>::kType,
               &read_kind<std::variant_alternative_t<I, ClientMessage>>}...};
}
constexpr auto kKinds = kinds_of(std::make_index_sequence<std::variant_size_v<ClientMessage>>());

}  // namespace

Result<ClientMessage, std::string> read_client_message(std::string_view text) {
  if (too_deep(text)) return unexpected(std::string("recursion limit exceeded"));
  auto tag = json::decode<TypeOnly>(text);
  if (!tag) return unexpected(std::move(tag).error().message);
  const std::string& t = tag->type;
  for (const auto& kind : kKinds)
    if (t == kind.type) return kind.read(text);
  std::string refusal = "unknown variant `" + t + "`, expected one of ";
  for (std::size_t i = 0; i < kKinds.size(); ++i) {
    if (i) refusal += ", ";
    refusal += '`';
    refusal += kKinds[i].type;
    refusal += '`';
  }
  return unexpected(std::move(refusal));
}

// ---- server messages --------------------------------------------------------

namespace {

// A compact JSON object written member by member, in the order given.
class Writer {
 public:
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
  Writer& raw(std::string_view key, std::string_view json) {
    name(key);
    out_ += json;
    return *this;
  }
  std::string done() {
    out_ += '}';
    return std::move(out_);
  }

 private:
  void name(std::string_view key) {
    out_ += ",\"";
    out_ += key;
    out_ += "\":";
  }
  void string(std::string_view v) { json::write_string(out_, v); }
  std::string out_;
};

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

// ---- processing -------------------------------------------------------------

namespace {

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

constexpr std::string_view kEmptyMessage = "Message cannot be empty";
constexpr std::string_view kNulRefusal = "Message cannot contain the character U+0000";

// What refuses a content that is not blank: a U+0000, or its length.
std::optional<std::string_view> content_refusal(std::string_view utf8) {
  if (has_nul(utf8)) return kNulRefusal;
  if (too_long(utf8)) return kMessageTooLongText;
  return std::nullopt;
}

}  // namespace

// The content has passed the JSON reader, so it is valid UTF-8, on which
// this is exactly "every code point is White_Space".
bool is_blank(std::string_view utf8) { return text::trim_white_space(utf8).empty(); }

bool too_long(std::string_view utf8) { return utf8.size() > kMaxMessageBytes; }

bool text_content_acceptable(std::string_view utf8) { return !is_blank(utf8) && !content_refusal(utf8); }

std::vector<Action> process_client_message(ClientMessage message, UserId user_id, std::string_view username) {
  std::vector<Action> out;
  auto refuse = [&](std::string_view text) { out.emplace_back(action::Reply{event::error(400, text)}); };
  auto flag = [&](VoiceVantleId room, action::Flag f, bool value) {
    out.emplace_back(action::VoiceFlag{room, f, value});
  };
  std::visit(
      Overloaded{
          [&](msg::Text& m) {
            if (is_blank(m.content)) return refuse(kEmptyMessage);
            if (auto refused = content_refusal(m.content)) return refuse(*refused);
            const MessageId id(Uuid::random_v4());
            auto payload = event::text(id, m.vantle_id, m.text_vantle_id, user_id, username, m.content, now());
            out.emplace_back(action::Persist{id, m.text_vantle_id, user_id, std::move(m.content)});
            out.emplace_back(action::Publish{subjects::text(m.vantle_id, m.text_vantle_id), std::move(payload)});
          },
          [&](msg::TextEdit& m) {
            if (auto refused = content_refusal(m.content)) return refuse(*refused);
            auto payload = event::text_edit(m.message_id, m.vantle_id, m.text_vantle_id, m.content, now());
            out.emplace_back(action::Edit{m.message_id, m.text_vantle_id, std::move(m.content)});
            out.emplace_back(action::Publish{subjects::text_edit(m.vantle_id, m.text_vantle_id), std::move(payload)});
          },
          [&](msg::TextDelete& m) {
            out.emplace_back(action::Delete{m.message_id, m.text_vantle_id});
            out.emplace_back(action::Publish{subjects::text_delete(m.vantle_id, m.text_vantle_id),
                                             event::text_delete(m.message_id, m.vantle_id, m.text_vantle_id)});
          },
          [&](msg::Typing& m) {
            out.emplace_back(action::Publish{subjects::typing(m.vantle_id, m.text_vantle_id),
                                             event::typing(m.vantle_id, m.text_vantle_id, user_id, username)});
          },
          [&](msg::Presence& m) {
            auto status = m.status == PresenceStatus::invisible ? PresenceStatus::offline : m.status;
            out.emplace_back(action::Publish{subjects::presence(user_id), event::presence(user_id, username, status)});
          },
          [&](msg::Subscribe& m) { out.emplace_back(action::Subscribe{m}); },
          [&](msg::Unsubscribe& m) { out.emplace_back(action::Unsubscribe{m}); },
          [&](msg::VoiceJoin& m) { out.emplace_back(action::VoiceJoin{m}); },
          [&](msg::VoiceLeave& m) { out.emplace_back(action::VoiceLeave{m}); },
          [&](msg::VoiceMute& m) { flag(m.voice_vantle_id, action::Flag::muted, m.muted); },
          [&](msg::VoiceDeafen& m) { flag(m.voice_vantle_id, action::Flag::deafened, m.deafened); },
          [&](msg::VoiceCamera& m) { flag(m.voice_vantle_id, action::Flag::camera_on, m.on); },
          [&](msg::VoiceScreenShare& m) { flag(m.voice_vantle_id, action::Flag::screen_sharing, m.active); },
      },
      message);
  return out;
}

}  // namespace davrel::realtime
