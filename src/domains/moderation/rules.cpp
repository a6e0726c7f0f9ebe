/*
 * Decides, without a database, whether a moderation request may go on. Each check tests its fields
 * in a fixed order and returns at the first refusal, so a caller gets one text at most, and an
 * empty optional means accepted. Two fixed word lists settle which actions and decisions are
 * known.
 */
#include "domains/moderation/rules.hpp"

#include <array>

#include "common/text.hpp"
#include "json/size.hpp"

namespace davrel::moderation::rules {

namespace {
// kVantleActionsRefusal in the header spells out these same words, so change both together.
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
  // Nothing is validated here: "mute" gives "resolved", and so would an unknown word or "Dismiss"
  // with a capital.
  return action_type == "dismiss" ? "dismissed" : "resolved";
}

bool appeal_decision(std::string_view status) { return one_of(kDecisions, status); }

namespace {
bool config_too_large(const boost::json::value& config) {
  return json::serialized_longer_than(config, json::kMaxStoredJsonBytes);
}
}  // namespace

std::optional<std::string_view> check_report(const CreateReportRequest& req) {
  if (blank(req.category)) return "category is required";
  if (blank(req.description)) return "description is required";
  if (text::too_long(req.description, text::kMaxLongTextBytes)) return kDescriptionTooLong;
  return std::nullopt;
}

// A blank reason passes, unlike in check_appeal; only its length is bounded.
std::optional<std::string_view> check_action(const TakeActionRequest& req) {
  if (text::too_long(req.reason, text::kMaxLongTextBytes)) return kReasonTooLong;
  return std::nullopt;
}

std::optional<std::string_view> check_appeal(const CreateAppealRequest& req) {
  if (blank(req.reason)) return "reason is required";
  if (text::too_long(req.reason, text::kMaxLongTextBytes)) return kReasonTooLong;
  return std::nullopt;
}

std::optional<std::string_view> check_review(const ReviewAppealRequest& req) {
  // "pending" is not a decision, so a review that passes cannot leave the appeal open for a second
  // one.
  if (!appeal_decision(req.status)) return kAppealDecisionRefusal;
  if (text::too_long(req.reason, text::kMaxLongTextBytes)) return kReasonTooLong;
  return std::nullopt;
}

std::optional<std::string_view> check_rule(const CreateRuleRequest& req) {
  if (blank(req.rule_type)) return "rule_type is required";
  if (blank(req.action)) return "action is required";
  if (config_too_large(req.config)) return kConfigTooLarge;
  return std::nullopt;
}

std::optional<std::string_view> check_rule(const UpdateRuleRequest& req) {
  // An absent configuration is not measured, since update_rule then leaves the stored one alone.
  if (req.config && config_too_large(*req.config)) return kConfigTooLarge;
  return std::nullopt;
}

}  // namespace davrel::moderation::rules
