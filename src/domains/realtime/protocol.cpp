/*
 * Turns a text frame into a typed message, and that message into an ordered list of actions.
 * Reading takes two passes over the same text: the first finds the "type" value, the second
 * decodes the fields with the reader that kKinds holds for it. A failed read comes back as an
 * error text, while content refused later becomes a Reply action. Neither step keeps state between
 * calls, so the caller must supply the user and carry out the actions in order.
 */
#include "domains/realtime/protocol.hpp"

#include <array>
#include <optional>
#include <utility>

#include "common/overloaded.hpp"
#include "domains/channels/message_rules.hpp"
#include "json/json.hpp"

namespace davrel::realtime {

// What a chat message may hold is the channels domain's rule.
namespace messages = channels::messages;

// ---- client messages --------------------------------------------------------

namespace {

// The wire shapes: every field required; "type" and unknown members are
// ignored by the record reader, which refuses duplicates and wrong types.
struct TypeOnly {
  std::string type;
};
BOOST_DESCRIBE_STRUCT(TypeOnly, (), (type))
struct PresenceWire {
  // Kept as text, so that read_presence matches it and words the refusal of an unknown status
  // itself.
  std::string status;
};
BOOST_DESCRIBE_STRUCT(PresenceWire, (), (status))

// Nesting deeper than 127 arrays or objects (the message itself counting as
// the first) is refused, also inside members that are otherwise ignored.
bool too_deep(std::string_view text) {
  // Only brackets outside strings are counted, and their pairing is not checked; malformed text is
  // left for the decoder to refuse. With 127 open, depth is 127 and passes; one more makes it 128
  // and ends the scan.
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      // Steps over the escaped character: in "a\"[" the inner quote must not end the string, or
      // the bracket after it would count as nesting.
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
  // The index of the matching text is cast to the enum, so kPresenceStatusTexts must keep the
  // order of PresenceStatus.
  for (std::size_t i = 0; i < kPresenceStatusTexts.size(); ++i)
    if (v->status == kPresenceStatusTexts[i]) return ClientMessage(msg::Presence{static_cast<PresenceStatus>(i)});
  return unexpected("status: unknown variant `" + v->status +
                    "`, expected one of `online`, `away`, `busy`, `invisible`, `offline`");
}

template <class M>
Result<ClientMessage, std::string> read_kind(std::string_view text) {
  return read_as<M>(text);
}
// Has to be declared before kKinds instantiates the readers; msg::Presence has no described fields
// for the general version to decode.
template <>
Result<ClientMessage, std::string> read_kind<msg::Presence>(std::string_view text) {
  return read_presence(text);
}

using KindReader = Result<ClientMessage, std::string> (*)(std::string_view);
struct Kind {
  // Views the kind's static kType, so it stays valid for the whole run.
  std::string_view type;
  KindReader read;
};

// Every kind of the variant, in its order.
template <std::size_t... I>
constexpr std::array<Kind, sizeof...(I)> kinds_of(std::index_sequence<I...>) {
  return {Kind{std::variant_alternative_t<I, ClientMessage>::kType,
               &read_kind<std::variant_alternative_t<I, ClientMessage>>}...};
}
// Built from the variant at compile time: a kind added to ClientMessage gets its entry here and
// its name in the refusal list without further edits.
constexpr auto kKinds = kinds_of(std::make_index_sequence<std::variant_size_v<ClientMessage>>());

}  // namespace

Result<ClientMessage, std::string> read_client_message(std::string_view text) {
  // Comes before any decoding, so the nesting is bounded by the time the JSON reader sees the
  // text.
  if (too_deep(text)) return unexpected(std::string("recursion limit exceeded"));
  auto tag = json::decode<TypeOnly>(text);
  if (!tag) return unexpected(std::move(tag).error().message);
  const std::string& t = tag->type;
  // The match is exact, case included: "Text" is refused where "text" is read.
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

// ---- processing -------------------------------------------------------------

namespace {

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

constexpr std::string_view kEmptyMessage = "Message cannot be empty";
constexpr std::string_view kNulRefusal = "Message cannot contain the character U+0000";

// What refuses a content that is not blank: a U+0000, or its length.
std::optional<std::string_view> content_refusal(std::string_view utf8) {
  // Tested before the length, so content that fails both is refused for its U+0000.
  if (has_nul(utf8)) return kNulRefusal;
  if (messages::too_long(utf8)) return messages::kMessageTooLongText;
  return std::nullopt;
}

}  // namespace

bool text_content_acceptable(std::string_view utf8) { return !messages::is_blank(utf8) && !content_refusal(utf8); }

std::vector<Action> process_client_message(ClientMessage message, UserId user_id, std::string_view username) {
  std::vector<Action> out;
  // Each refusal returns before its case adds anything else, so a refused message yields this
  // Reply alone.
  auto refuse = [&](std::string_view text) { out.emplace_back(action::Reply{event::error(400, text)}); };
  auto flag = [&](VoiceVantleId room, action::Flag f, bool value) {
    out.emplace_back(action::VoiceFlag{room, f, value});
  };
  // A case is needed for each kind of the variant; leaving one out fails to compile.
  std::visit(
      Overloaded{
          [&](msg::Text& m) {
            if (messages::is_blank(m.content)) return refuse(kEmptyMessage);
            if (auto refused = content_refusal(m.content)) return refuse(*refused);
            // Chosen here, before the store, so that the row, the event and its ordering headers
            // all carry the same id.
            const MessageId id(Uuid::random_v4());
            // Must be built before the Persist below moves the content out of the message; the
            // other way round, the event could lose its text.
            auto payload = event::text(id, m.vantle_id, m.text_vantle_id, user_id, username, m.content, now());
            out.emplace_back(action::Persist{id, m.text_vantle_id, user_id, std::move(m.content)});
            // A new message is the first version of its history.
            out.emplace_back(action::Publish{subjects::text(m.vantle_id, m.text_vantle_id), std::move(payload),
                                             MessageChange{id, 1, {}}});
          },
          [&](msg::TextEdit& m) {
            if (auto refused = content_refusal(m.content)) return refuse(*refused);
            out.emplace_back(action::Edit{m.message_id, m.vantle_id, m.text_vantle_id, std::move(m.content)});
          },
          [&](msg::TextDelete& m) { out.emplace_back(action::Delete{m.message_id, m.vantle_id, m.text_vantle_id}); },
          [&](msg::Typing& m) {
            // Typing and presence events leave `change` unset, as they belong to no message's
            // history.
            out.emplace_back(action::Publish{subjects::typing(m.vantle_id, m.text_vantle_id),
                                             event::typing(m.vantle_id, m.text_vantle_id, user_id, username)});
          },
          [&](msg::Presence& m) {
            // Others are told "offline" for an invisible user, so the event does not give the real
            // status away.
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
