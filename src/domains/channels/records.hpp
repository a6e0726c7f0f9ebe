#pragma once
// What the text and voice vantle routes take and answer with. Each
// description drives the JSON, the row decoding (the statements in sql.hpp
// name their columns after these fields) and the API document.
#include <boost/describe.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "common/patch.hpp"
#include "common/time.hpp"
#include "domains/ids.hpp"
#include "domains/channels/messages.hpp"
#include "json/json.hpp"

namespace davrel::channels {

inline constexpr std::string_view kSectionPatchDoc = "Absent = unchanged, null = clear section, value = move to section";

// ---- text vantles

struct CreateTextVantleRequest {
  std::string name;
  std::optional<SectionId> section_id;  // none: no section
  std::optional<std::string> topic;
  std::optional<std::int32_t> position;  // none: 0
};
BOOST_DESCRIBE_STRUCT(CreateTextVantleRequest, (), (name, section_id, topic, position))

// Null counts as absent everywhere but in section_id.
struct UpdateTextVantleRequest {
  std::optional<std::string> name;
  Patch<SectionId> section_id;
  std::optional<std::string> topic;
  std::optional<std::int32_t> position;
  static constexpr json::FieldDoc json_field_docs[] = {{"section_id", kSectionPatchDoc}};
};
BOOST_DESCRIBE_STRUCT(UpdateTextVantleRequest, (), (name, section_id, topic, position))

struct TextVantleResponse {
  TextVantleId id;
  VantleId vantle_id;
  std::optional<SectionId> section_id;
  std::string name;
  std::optional<std::string> topic;
  std::int32_t position = 0;
  std::int64_t message_count = 0;
  static constexpr json::FieldDoc json_field_docs[] = {
      {"message_count", "Message count \xE2\x80\x94 when >= 3, client removes empty-state helper UI"}};
};
BOOST_DESCRIBE_STRUCT(TextVantleResponse, (), (id, vantle_id, section_id, name, topic, position, message_count))

// ---- messages

struct MessageQueryParams {
  std::optional<std::int64_t> limit;
  std::optional<MessageId> before;
  static constexpr json::FieldDoc json_field_docs[] = {
      {"limit", "Number of messages in the page: 1 to 100, default 50 (a value outside counts as the nearer bound)"},
      {"before", "A message ID: the page holds only messages older than it (send the oldest ID of the page before)"}};
};
BOOST_DESCRIBE_STRUCT(MessageQueryParams, (), (limit, before))

// A stored message as the history and the edit answer it:
// TextMessageResponse (messages.hpp), whose store the gateway shares.

struct EditMessageRequest {
  std::string content;
};
BOOST_DESCRIBE_STRUCT(EditMessageRequest, (), (content))

// ---- voice vantles

struct CreateVoiceVantleRequest {
  std::string name;
  std::optional<SectionId> section_id;     // none: no section
  std::optional<std::int32_t> user_limit;  // none: 0
  std::optional<std::int32_t> position;    // none: 0
};
BOOST_DESCRIBE_STRUCT(CreateVoiceVantleRequest, (), (name, section_id, user_limit, position))

struct UpdateVoiceVantleRequest {
  std::optional<std::string> name;
  Patch<SectionId> section_id;
  std::optional<std::int32_t> user_limit;
  std::optional<std::int32_t> position;
  static constexpr json::FieldDoc json_field_docs[] = {{"section_id", kSectionPatchDoc}};
};
BOOST_DESCRIBE_STRUCT(UpdateVoiceVantleRequest, (), (name, section_id, user_limit, position))

struct VoiceVantleResponse {
  VoiceVantleId id;
  VantleId vantle_id;
  std::optional<SectionId> section_id;
  std::string name;
  std::int32_t user_limit = 0;
  std::int32_t position = 0;
};
BOOST_DESCRIBE_STRUCT(VoiceVantleResponse, (), (id, vantle_id, section_id, name, user_limit, position))

}  // namespace davrel::channels
