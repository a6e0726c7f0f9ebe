/*
 * Checks a platform ban's reason against the shared byte limit, which kBanReasonRule puts into
 * words, so change the two together.
 */
#include "domains/admin/rules.hpp"

#include "common/text.hpp"

namespace davrel::admin::rules {

bool valid_ban_reason(const std::optional<std::string>& reason) {
  return !text::too_long(reason, text::kMaxLongTextBytes);
}

}  // namespace davrel::admin::rules
