#pragma once
// The moderation rules that need no database: which action types vantle
// moderators may record, what status an action leaves a report in, which
// decisions close an appeal, and the one test of required texts.
#include <string>
#include <string_view>

namespace davrel::moderation::rules {

// A required text counts as given when something is left after trimming
// Unicode white space at both ends; it is stored untrimmed.
bool blank(std::string_view text);

// "warn", "mute", "kick", "ban" and "dismiss", exactly.
bool vantle_action_allowed(std::string_view action_type);
inline constexpr std::string_view kVantleActionsRefusal =
    "Vantle moderators can only use: warn, mute, kick, ban, dismiss";

// 'dismissed' for "dismiss", 'resolved' for every other action.
std::string report_status_after(std::string_view action_type);

// "upheld", "overturned" or "modified", exactly.
bool appeal_decision(std::string_view status);
inline constexpr std::string_view kAppealDecisionRefusal = "status must be one of: upheld, overturned, modified";

}  // namespace davrel::moderation::rules
