#pragma once
// What the wall-post routes take and answer with.
#include <boost/describe.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "common/time.hpp"
#include "domains/social/ids.hpp"
#include "json/json.hpp"

namespace davrel::social::posts {

// A post as every post route answers it; `author_username` is read when the
// reply is built, so a rename shows at once.
struct PostResponse {
  PostId id;
  UserId author_id;
  std::string author_username;
  std::string content;
  bool pinned = false;
  Timestamp created_at;
  Timestamp updated_at;
};
BOOST_DESCRIBE_STRUCT(PostResponse, (), (id, author_id, author_username, content, pinned, created_at, updated_at))

struct CreatePostRequest {
  std::string content;
};
BOOST_DESCRIBE_STRUCT(CreatePostRequest, (), (content))

// Absent and null both keep the stored text.
struct UpdatePostRequest {
  std::optional<std::string> content;
};
BOOST_DESCRIBE_STRUCT(UpdatePostRequest, (), (content))

struct PaginationParams {
  std::optional<std::int64_t> page;
  std::optional<std::int64_t> limit;
  static constexpr json::FieldDoc json_field_docs[] = {{"page", "Page number (1-based, default 1)"},
                                                       {"limit", "Items per page (default 20, max 100)"}};
};
BOOST_DESCRIBE_STRUCT(PaginationParams, (), (page, limit))

}  // namespace davrel::social::posts
