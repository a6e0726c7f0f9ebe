/*
 * Tests a new badge's name before its description, so a request that breaks both rules hears only
 * about the name.
 */
#include "domains/badges/rules.hpp"

#include "common/text.hpp"

namespace davrel::badges::rules {

std::optional<std::string_view> check_badge(const CreateBadgeRequest& req) {
  const auto name = text::trim_white_space(req.name);
  // The length is taken after trimming: 64 letters with a space on each side pass, 65 letters do
  // not.
  if (name.empty() || name.size() > kMaxNameBytes) return kNameRule;
  if (text::too_long(req.description, text::kMaxLongTextBytes)) return kDescriptionRule;
  return std::nullopt;
}

}  // namespace davrel::badges::rules
