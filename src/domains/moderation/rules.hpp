#pragma once
// The moderation rules that need no database: which action types vantle
// moderators may record, what status an action leaves a report in, which
// decisions close an appeal, the one test of required texts, and what each
// request may store.
#include <optional>
#include <string>
#include <string_view>

#include "domains/moderation/records.hpp"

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

// ---- what a request may store
// Descriptions and reasons: at most 4000 bytes as sent. Automod
// configurations: at most 16 KiB once written as JSON.
inline constexpr std::string_view kDescriptionTooLong = "description must be at most 4000 characters";
inline constexpr std::string_view kReasonTooLong = "reason must be at most 4000 characters";
inline constexpr std::string_view kConfigTooLarge = "config must be at most 16384 bytes of JSON";

// Each gives the first refusal, in the order the fields are listed, or
// nothing.
// category and description given, the description within its bound.
std::optional<std::string_view> check_report(const CreateReportRequest& req);
// The reason within its bound.
std::optional<std::string_view> check_action(const TakeActionRequest& req);
// The reason given and within its bound.
std::optional<std::string_view> check_appeal(const CreateAppealRequest& req);
// A decision (appeal_decision), then the reason within its bound.
std::optional<std::string_view> check_review(const ReviewAppealRequest& req);
// rule_type and action given, then the configuration within its bound.
std::optional<std::string_view> check_rule(const CreateRuleRequest& req);
// The configuration, when given, within its bound.
std::optional<std::string_view> check_rule(const UpdateRuleRequest& req);

}  // namespace davrel::moderation::rules
