#pragma once
// What the console's requests may store. No HTTP types here.
#include <optional>
#include <string>
#include <string_view>

namespace davrel::admin::rules {

inline constexpr std::string_view kBanReasonRule = "Reason must be at most 4000 characters";

// A platform ban's reason, when given: at most 4000 bytes as sent.
bool valid_ban_reason(const std::optional<std::string>& reason);

}  // namespace davrel::admin::rules
