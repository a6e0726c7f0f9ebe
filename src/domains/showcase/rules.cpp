/*
 * Compares the length of each text field with its limit and stops at the first one that is too
 * long. The create and update handlers call these checks before any database work and send the
 * returned text as a 400 answer.
 */
#include "domains/showcase/rules.hpp"

#include "common/text.hpp"

namespace davrel::showcase::rules {

std::optional<std::string_view> check_create(const CreateShowcaseItemRequest& req) {
  if (text::too_long(req.media_url, text::kMaxUrlBytes)) return kMediaUrlTooLong;
  if (text::too_long(req.link_url, text::kMaxUrlBytes)) return kLinkUrlTooLong;
  return std::nullopt;
}

std::optional<std::string_view> check_update(const UpdateShowcaseItemRequest& req) {
  if (text::too_long(req.link_title, kMaxTitleBytes)) return kLinkTitleTooLong;
  if (text::too_long(req.link_description, text::kMaxLongTextBytes)) return kLinkDescriptionTooLong;
  if (text::too_long(req.link_image, text::kMaxUrlBytes)) return kLinkImageTooLong;
  return std::nullopt;
}

}  // namespace davrel::showcase::rules
