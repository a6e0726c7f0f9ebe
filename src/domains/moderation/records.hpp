#pragma once
// What the moderation routes take and answer with. Each description drives
// the JSON, the row decoding (the statements in sql.hpp name their columns
// after these fields) and the API document.
#include <boost/describe.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/time.hpp"
#include "common/uuid.hpp"
#include "domains/ids.hpp"
#include "domains/moderation/ids.hpp"
#include "json/json.hpp"

namespace davrel::moderation {

// ---- reports

struct CreateReportRequest {
  std::string category;
  std::string description;
  std::optional<UserId> reported_user_id;
  std::optional<Uuid> reported_message_id;
  std::optional<VantleId> vantle_id;
};
BOOST_DESCRIBE_STRUCT(CreateReportRequest, (), (category, description, reported_user_id, reported_message_id, vantle_id))

struct ReportResponse {
  ReportId id;
  UserId reporter_id;
  std::string reporter_username;
  std::optional<UserId> reported_user_id;
  std::optional<Uuid> reported_message_id;
  std::optional<VantleId> vantle_id;
  std::string category;
  std::string description;
  std::string status;
  Timestamp created_at;
};
BOOST_DESCRIBE_STRUCT(ReportResponse, (),
                      (id, reporter_id, reporter_username, reported_user_id, reported_message_id, vantle_id, category,
                       description, status, created_at))

// A new report as the insert returns it; the reporter's name comes from
// the caller.
struct NewReportRow {
  ReportId id;
  UserId reporter_id;
  std::optional<UserId> reported_user_id;
  std::optional<Uuid> reported_message_id;
  std::optional<VantleId> vantle_id;
  std::string category;
  std::string description;
  std::string status;
  Timestamp created_at;
};
BOOST_DESCRIBE_STRUCT(NewReportRow, (),
                      (id, reporter_id, reported_user_id, reported_message_id, vantle_id, category, description, status,
                       created_at))

struct ReportActionResponse {
  ReportActionId id;
  ReportId report_id;
  UserId actor_id;
  std::string actor_username;
  std::string action_type;
  std::optional<std::string> reason;
  Timestamp created_at;
};
BOOST_DESCRIBE_STRUCT(ReportActionResponse, (),
                      (id, report_id, actor_id, actor_username, action_type, reason, created_at))

// A new action as the insert returns it; the actor's name comes from the
// caller.
struct NewActionRow {
  ReportActionId id;
  ReportId report_id;
  UserId actor_id;
  std::string action_type;
  std::optional<std::string> reason;
  Timestamp created_at;
};
BOOST_DESCRIBE_STRUCT(NewActionRow, (), (id, report_id, actor_id, action_type, reason, created_at))

// A report with the actions taken on it, as the administrators list them.
struct ReportDetailResponse : ReportResponse {
  std::vector<ReportActionResponse> actions;
};
BOOST_DESCRIBE_STRUCT(ReportDetailResponse, (ReportResponse), (actions))

struct ModerationActionResponse {
  ReportActionId id;
  ReportId report_id;
  std::string action_type;
  std::optional<std::string> reason;
  Timestamp created_at;
};
BOOST_DESCRIBE_STRUCT(ModerationActionResponse, (), (id, report_id, action_type, reason, created_at))

// The administrators' report and appeal lists: a page, filtered on one
// status.
struct StatusPageQuery {
  std::optional<std::int64_t> page;
  std::optional<std::int64_t> per_page;
  std::optional<std::string> status;
};
BOOST_DESCRIBE_STRUCT(StatusPageQuery, (), (page, per_page, status))

struct TakeActionRequest {
  std::string action_type;
  std::optional<std::string> reason;
};
BOOST_DESCRIBE_STRUCT(TakeActionRequest, (), (action_type, reason))

// ---- appeals

struct CreateAppealRequest {
  ReportActionId report_action_id;
  std::string reason;
};
BOOST_DESCRIBE_STRUCT(CreateAppealRequest, (), (report_action_id, reason))

struct AppealResponse {
  AppealId id;
  ReportActionId report_action_id;
  UserId user_id;
  std::string reason;
  std::string status;
  std::optional<UserId> reviewer_id;
  std::optional<std::string> reviewer_reason;
  Timestamp created_at;
  std::optional<Timestamp> reviewed_at;
};
BOOST_DESCRIBE_STRUCT(AppealResponse, (),
                      (id, report_action_id, user_id, reason, status, reviewer_id, reviewer_reason, created_at,
                       reviewed_at))

struct ReviewAppealRequest {
  std::string status;
  std::optional<std::string> reason;
};
BOOST_DESCRIBE_STRUCT(ReviewAppealRequest, (), (status, reason))

// ---- audit log

struct AuditLogEntry {
  Uuid id;
  std::optional<UserId> actor_id;
  std::optional<std::string> actor_username;
  std::string action_type;
  std::string target_type;
  std::optional<Uuid> target_id;
  std::optional<VantleId> vantle_id;
  std::optional<boost::json::value> metadata;
  Timestamp created_at;
};
BOOST_DESCRIBE_STRUCT(AuditLogEntry, (),
                      (id, actor_id, actor_username, action_type, target_type, target_id, vantle_id, metadata,
                       created_at))

struct AdminAuditQuery {
  std::optional<std::int64_t> page;
  std::optional<std::int64_t> per_page;
  std::optional<UserId> actor_id;
  std::optional<std::string> action_type;
  std::optional<std::string> target_type;
};
BOOST_DESCRIBE_STRUCT(AdminAuditQuery, (), (page, per_page, actor_id, action_type, target_type))

struct VantleAuditQuery {
  std::optional<std::int64_t> page;
  std::optional<std::int64_t> per_page;
};
BOOST_DESCRIBE_STRUCT(VantleAuditQuery, (), (page, per_page))

// ---- automod rules

struct AutomodRuleResponse {
  AutomodRuleId id;
  std::string scope;
  std::optional<VantleId> vantle_id;
  std::string rule_type;
  boost::json::value config;
  std::string action;
  bool enabled = true;
  Timestamp created_at;
};
BOOST_DESCRIBE_STRUCT(AutomodRuleResponse, (), (id, scope, vantle_id, rule_type, config, action, enabled, created_at))

struct CreateRuleRequest {
  std::string rule_type;
  boost::json::value config;
  std::string action;
  std::optional<bool> enabled;  // none: enabled
};
BOOST_DESCRIBE_STRUCT(CreateRuleRequest, (), (rule_type, config, action, enabled))

// Absent and null both leave a column unchanged (so `config` can never be
// set to the JSON value null here).
struct UpdateRuleRequest {
  std::optional<std::string> rule_type;
  std::optional<boost::json::value> config;
  std::optional<std::string> action;
  std::optional<bool> enabled;
};
BOOST_DESCRIBE_STRUCT(UpdateRuleRequest, (), (rule_type, config, action, enabled))

}  // namespace davrel::moderation
