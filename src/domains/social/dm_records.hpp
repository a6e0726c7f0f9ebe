#pragma once
// What the direct-message routes take and answer with.
#include <boost/describe.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "common/time.hpp"
#include "domains/social/ids.hpp"
#include "json/json.hpp"

namespace davrel::social::dm {

// One row of the caller's conversation list.
struct ConversationResponse {
  ConversationId id;
  UserId other_user_id;
  std::string other_username;
  std::string other_display_name;
  Timestamp last_message_at;
};
BOOST_DESCRIBE_STRUCT(ConversationResponse, (),
                      (id, other_user_id, other_username, other_display_name, last_message_at))

// One message; it names its sender, not its recipient.
struct DmResponse {
  DirectMessageId id;
  UserId sender_id;
  std::string sender_username;
  std::string content;
  Timestamp created_at;
};
BOOST_DESCRIBE_STRUCT(DmResponse, (), (id, sender_id, sender_username, content, created_at))

struct SendDmRequest {
  std::string content;
};
BOOST_DESCRIBE_STRUCT(SendDmRequest, (), (content))

struct PaginationParams {
  std::optional<std::int64_t> page;
  std::optional<std::int64_t> limit;
  static constexpr json::FieldDoc json_field_docs[] = {{"page", "Page number (1-based, default 1)"},
                                                       {"limit", "Items per page (default 50, max 100)"}};
};
BOOST_DESCRIBE_STRUCT(PaginationParams, (), (page, limit))

}  // namespace davrel::social::dm
