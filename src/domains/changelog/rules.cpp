/*
 * Gives the text of the first broken rule, testing title, description and image address in that
 * order.
 */
#include "domains/changelog/rules.hpp"

#include "common/text.hpp"

namespace davrel::changelog::rules {

std::optional<std::string_view> check_create(const CreateChangelogRequest& req) {
  // Only blankness is tested: a title of three spaces is refused, and there is no upper bound
  // here.
  if (text::trim_white_space(req.title).empty()) return kTitleRequired;
  // The limit itself passes: 10000 bytes are accepted, 10001 refused.
  if (text::too_long(req.description, kMaxDescriptionBytes)) return kDescriptionTooLong;
  if (text::too_long(req.image_url, text::kMaxUrlBytes)) return kImageUrlTooLong;
  return std::nullopt;
}

std::optional<std::string_view> check_update(const UpdateChangelogRequest& req) {
  // A description left out passes, since absent keeps the stored text.
  if (text::too_long(req.description, kMaxDescriptionBytes)) return kDescriptionTooLong;
  if (text::too_long(req.image_url, text::kMaxUrlBytes)) return kImageUrlTooLong;
  return std::nullopt;
}

}  // namespace davrel::changelog::rules
