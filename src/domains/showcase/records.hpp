/*
 * Plain data that passes between the JSON bodies, the handlers and the statements. Each struct is
 * followed by a Boost.Describe line that makes its members visible to code that walks them by
 * name; a field missing from that line compiles but stays invisible to such code, so both must
 * change together.
 */
#pragma once
// What the link-preview and showcase routes take and answer with. The
// statements in sql.hpp name their columns after these fields.
#include <boost/describe.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "common/time.hpp"
#include "domains/ids.hpp"
#include "domains/showcase/ids.hpp"
#include "json/json.hpp"

namespace davrel::showcase {

struct LinkPreviewRequest {
  std::string url;
};
BOOST_DESCRIBE_STRUCT(LinkPreviewRequest, (), (url))

struct LinkPreviewResponse {
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::string> image_url;
};
BOOST_DESCRIBE_STRUCT(LinkPreviewResponse, (), (title, description, image_url))

struct ShowcaseItemResponse {
  ShowcaseItemId id;
  UserId user_id;
  std::string item_type;
  std::optional<PostId> post_id;
  // Comes from the joined post, not from the item's own row; null when the item has no post.
  std::optional<std::string> post_content;
  std::optional<std::string> media_url;
  std::optional<std::string> link_url;
  std::optional<std::string> link_title;
  std::optional<std::string> link_description;
  std::optional<std::string> link_image;
  std::int32_t position = 0;
  Timestamp created_at;
};
BOOST_DESCRIBE_STRUCT(ShowcaseItemResponse, (),
                      (id, user_id, item_type, post_id, post_content, media_url, link_url, link_title,
                       link_description, link_image, position, created_at))

struct CreateShowcaseItemRequest {
  // One of "post", "media" or "link"; create_showcase_item refuses other values. A "post" also
  // needs post_id, and only a "link" with a link_url leads to a fetch.
  std::string item_type;
  std::optional<PostId> post_id;
  std::optional<std::string> media_url;
  std::optional<std::string> link_url;
};
BOOST_DESCRIBE_STRUCT(CreateShowcaseItemRequest, (), (item_type, post_id, media_url, link_url))

// Absent and null both leave a field unchanged.
struct UpdateShowcaseItemRequest {
  std::optional<std::int32_t> position;
  std::optional<std::string> link_title;
  std::optional<std::string> link_description;
  std::optional<std::string> link_image;
};
BOOST_DESCRIBE_STRUCT(UpdateShowcaseItemRequest, (), (position, link_title, link_description, link_image))

}  // namespace davrel::showcase
