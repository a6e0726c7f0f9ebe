#pragma once
// Typed data access of the moderation routes: one function per statement
// (or per transaction), no HTTP types.
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/paging.hpp"
#include "common/result.hpp"
#include "domains/moderation/records.hpp"
#include "pg/error.hpp"
#include "pg/pool.hpp"
#include "pg/stream.hpp"
#include "pg/types.hpp"

namespace davrel::moderation::store {

template <class T>
using Db = boost::asio::awaitable<Result<T, pg::Error>>;

// ---- reports
Db<NewReportRow> insert_report(pg::Pool db, UserId reporter, const CreateReportRequest& req);
Db<pg::TypedStream<ReportResponse>> reports_by(pg::Pool db, UserId reporter);
Db<pg::TypedStream<ModerationActionResponse>> actions_against(pg::Pool db, UserId user);
// A report of the administrators' page as its row comes: the actions taken
// on it as a JSON array of ReportActionResponse, oldest first.
struct ReportPageRow : ReportResponse {
  pg::Json actions;
};
BOOST_DESCRIBE_STRUCT(ReportPageRow, (ReportResponse), (actions))
Db<pg::TypedStream<ReportPageRow>> reports_page(pg::Pool db, const std::string& status, paging::Window w);
Db<pg::TypedStream<ReportResponse>> reports_of_vantle(pg::Pool db, VantleId vantle);
Db<bool> report_exists(pg::Pool db, ReportId report);
Db<bool> report_in_vantle(pg::Pool db, ReportId report, VantleId vantle);
// The action row and the report's new status, in one transaction: a failed
// status update leaves no action behind.
Db<NewActionRow> record_action(pg::Pool db, ReportId report, UserId actor, const std::string& action_type,
                               const std::string& reason, const std::string& new_status);

// ---- appeals
// The reported user of the action's report: none when the action does not
// exist; an inner none when the report names no user.
Db<std::optional<std::optional<UserId>>> action_target(pg::Pool db, ReportActionId action);
Db<AppealResponse> insert_appeal(pg::Pool db, ReportActionId action, UserId user, const std::string& content);
Db<pg::TypedStream<AppealResponse>> appeals_by(pg::Pool db, UserId user);
Db<pg::TypedStream<AppealResponse>> appeals_page(pg::Pool db, const std::string& status, paging::Window w);
// Rows changed: 0 when the appeal is missing or no longer pending.
Db<std::uint64_t> review_appeal(pg::Pool db, AppealId appeal, const std::string& status, UserId reviewer,
                                const std::optional<std::string>& reason);
Db<AppealResponse> appeal(pg::Pool db, AppealId appeal);

// ---- audit log
Db<pg::TypedStream<AuditLogEntry>> audit_page(pg::Pool db, const AdminAuditQuery& filter, paging::Window w);
Db<pg::TypedStream<AuditLogEntry>> vantle_audit_page(pg::Pool db, VantleId vantle, paging::Window w);

// ---- automod rules (a vantle of none means the platform scope)
Db<pg::TypedStream<AutomodRuleResponse>> rules(pg::Pool db, std::optional<VantleId> vantle);
Db<AutomodRuleResponse> insert_rule(pg::Pool db, std::optional<VantleId> vantle, const CreateRuleRequest& req,
                                    UserId creator);
Db<bool> rule_exists(pg::Pool db, AutomodRuleId rule, std::optional<VantleId> vantle);
// Changes the columns the request gives; runs nothing when it gives none.
Db<void> update_rule(pg::Pool db, AutomodRuleId rule, const UpdateRuleRequest& req);
Db<AutomodRuleResponse> rule(pg::Pool db, AutomodRuleId rule);
// Rows deleted.
Db<std::uint64_t> delete_rule(pg::Pool db, AutomodRuleId rule, std::optional<VantleId> vantle);

}  // namespace davrel::moderation::store
