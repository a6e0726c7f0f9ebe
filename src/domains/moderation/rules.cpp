#include "domains/moderation/rules.hpp"

#include <array>

#include "common/text.hpp"

namespace davrel::moderation::rules {

namespace {
constexpr std::array<std::string_view, 5> kVantleActions{"warn", "mute", "kick", "ban", "dismiss"};
constexpr std::array<std::string_view, 3> kDecisions{"upheld", "overturned", "modified"};

template <size_t N>
bool one_of(const std::array<std::string_view, N>& words, std::string_view text) {
  for (auto w : words)
    if (w == text) return true;
  return false;
}
}  // namespace

bool blank(std::string_view text) { return text::trim_white_space(text).empty(); }

bool vantle_action_allowed(std::string_view action_type) { return one_of(kVantleActions, action_type); }

std::string report_status_after(std::string_view action_type) {
  return action_type == "dismiss" ? "dismissed" : "resolved";
}

bool appeal_decision(std::string_view status) { return one_of(kDecisions, status); }

}  // namespace davrel::moderation::rules
