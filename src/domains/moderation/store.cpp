/*
 * Runs the moderation statements and turns their rows into typed records. Database errors travel
 * back as values in the result, and nothing here checks permissions or request contents, so
 * callers do that first. Lists come back as typed streams, single rows through fetch_one, and
 * conditional changes as row counts. Recording an action is the one operation that needs a
 * transaction, since it writes two tables.
 */
#include "domains/moderation/store.hpp"

#include <boost/json/serialize.hpp>

#include "domains/moderation/sql.hpp"
#include "pg/set_list.hpp"
#include "pg/typed.hpp"
#include "pg/types.hpp"

namespace davrel::moderation::store {

namespace {
// Writes the value out as JSON text and wraps it in pg::Json, so that it is bound as JSON and not
// as a plain string.
pg::Json as_json(const boost::json::value& v) { return pg::Json{boost::json::serialize(v)}; }
}  // namespace

// ---- reports

Db<NewReportRow> insert_report(pg::Pool db, UserId reporter, const CreateReportRequest& req) {
  co_return co_await pg::fetch_one<NewReportRow>(db, sql::kInsertReport, reporter, req.reported_user_id,
                                                 req.reported_message_id, req.vantle_id, req.category,
                                                 req.description);
}

Db<pg::TypedStream<ReportResponse>> reports_by(pg::Pool db, UserId reporter) {
  co_return co_await pg::stream_all<ReportResponse>(db, sql::kMyReports, reporter);
}

Db<pg::TypedStream<ModerationActionResponse>> actions_against(pg::Pool db, UserId user) {
  co_return co_await pg::stream_all<ModerationActionResponse>(db, sql::kMyModeration, user);
}

Db<pg::TypedStream<ReportPageRow>> reports_page(pg::Pool db, const std::string& status, paging::Window w) {
  // A status of "all" turns the filter off inside the statement; any other word must equal the
  // stored status.
  co_return co_await pg::stream_all<ReportPageRow>(db, sql::kAdminReportsPage, status, w.limit, w.offset);
}

Db<pg::TypedStream<ReportResponse>> reports_of_vantle(pg::Pool db, VantleId vantle) {
  co_return co_await pg::stream_all<ReportResponse>(db, sql::kVantleReports, vantle);
}

Db<bool> report_exists(pg::Pool db, ReportId report) { co_return co_await pg::exists(db, sql::kReportExists, report); }

Db<bool> report_in_vantle(pg::Pool db, ReportId report, VantleId vantle) {
  co_return co_await pg::exists(db, sql::kReportInVantleExists, report, vantle);
}

Db<NewActionRow> record_action(pg::Pool db, ReportId report, UserId actor, const std::string& action_type,
                               const std::string& reason, const std::string& new_status) {
  // The lambda captures by reference. That holds because the transaction is awaited here, which
  // keeps this coroutine's parameters alive until it ends; the caller's strings must live as long.
  co_return co_await db.transaction([&](pg::Connection& c) -> Db<NewActionRow> {
    auto row = co_await pg::fetch_one<NewActionRow>(c, sql::kInsertAction, report, actor, action_type, reason);
    // Returning the error from the lambda makes the transaction fail, so the status update is not
    // tried.
    if (!row) co_return unexpected(std::move(row).error());
    // Both statements go through c, the transaction's own connection; running one on db would put
    // it outside the transaction.
    if (auto upd = co_await c.execute(sql::kSetReportStatus, report, new_status); !upd)
      co_return unexpected(std::move(upd).error());
    co_return std::move(*row);
  });
}

// ---- appeals

Db<std::optional<std::optional<UserId>>> action_target(pg::Pool db, ReportActionId action) {
  auto row = co_await db.query_opt(sql::kActionTarget, action);
  if (!row) co_return unexpected(std::move(row).error());
  // No row: the outer optional stays empty, which means that the action does not exist.
  if (!*row) co_return std::optional<std::optional<UserId>>{};
  // Read as an optional because the column may be null. A null becomes a filled outer optional
  // with an empty inner one, so callers must test both levels before using the id.
  auto user = (*row)->get<std::optional<UserId>>(0);
  if (!user) co_return unexpected(std::move(user).error());
  co_return std::optional<std::optional<UserId>>(*user);
}

Db<AppealResponse> insert_appeal(pg::Pool db, ReportActionId action, UserId user, const std::string& content) {
  co_return co_await pg::fetch_one<AppealResponse>(db, sql::kInsertAppeal, action, user, content);
}

Db<pg::TypedStream<AppealResponse>> appeals_by(pg::Pool db, UserId user) {
  co_return co_await pg::stream_all<AppealResponse>(db, sql::kMyAppeals, user);
}

Db<pg::TypedStream<AppealResponse>> appeals_page(pg::Pool db, const std::string& status, paging::Window w) {
  co_return co_await pg::stream_all<AppealResponse>(db, sql::kAdminAppealsPage, status, w.limit, w.offset);
}

Db<std::uint64_t> review_appeal(pg::Pool db, AppealId appeal, const std::string& status, UserId reviewer,
                                const std::optional<std::string>& reason) {
  // An absent reason is bound as null. The count is handed on as it is: 1 for a decided appeal, 0
  // when there was nothing pending to decide.
  co_return co_await db.execute(sql::kReviewAppeal, appeal, status, reviewer, reason);
}

Db<AppealResponse> appeal(pg::Pool db, AppealId appeal) {
  co_return co_await pg::fetch_one<AppealResponse>(db, sql::kAppealById, appeal);
}

// ---- audit log

Db<pg::TypedStream<AuditLogEntry>> audit_page(pg::Pool db, const AdminAuditQuery& filter, paging::Window w) {
  // The two text filters, when absent, are sent as the value for which the statement skips their
  // test, while actor_id stays optional and arrives as null. Change these defaults only together
  // with kAdminAuditPage.
  co_return co_await pg::stream_all<AuditLogEntry>(db, sql::kAdminAuditPage, filter.actor_id,
                                                   filter.action_type.value_or(""), filter.target_type.value_or(""),
                                                   w.limit, w.offset);
}

Db<pg::TypedStream<AuditLogEntry>> vantle_audit_page(pg::Pool db, VantleId vantle, paging::Window w) {
  co_return co_await pg::stream_all<AuditLogEntry>(db, sql::kVantleAuditPage, vantle, w.limit, w.offset);
}

// ---- automod rules

Db<pg::TypedStream<AutomodRuleResponse>> rules(pg::Pool db, std::optional<VantleId> vantle) {
  // The optional is tested, not the id in it, and it selects the statement, since comparing
  // vantle_id with a null parameter would match no row.
  if (vantle) co_return co_await pg::stream_all<AutomodRuleResponse>(db, sql::kVantleRules, *vantle);
  co_return co_await pg::stream_all<AutomodRuleResponse>(db, sql::kPlatformRules);
}

Db<AutomodRuleResponse> insert_rule(pg::Pool db, std::optional<VantleId> vantle, const CreateRuleRequest& req,
                                    UserId creator) {
  // A rule is switched on unless the request says otherwise.
  const bool enabled = req.enabled.value_or(true);
  if (vantle)
    co_return co_await pg::fetch_one<AutomodRuleResponse>(db, sql::kInsertVantleRule, *vantle, req.rule_type,
                                                          as_json(req.config), req.action, enabled, creator);
  co_return co_await pg::fetch_one<AutomodRuleResponse>(db, sql::kInsertPlatformRule, req.rule_type,
                                                        as_json(req.config), req.action, enabled, creator);
}

Db<bool> rule_exists(pg::Pool db, AutomodRuleId rule, std::optional<VantleId> vantle) {
  if (vantle) co_return co_await pg::exists(db, sql::kVantleRuleExists, rule, *vantle);
  co_return co_await pg::exists(db, sql::kPlatformRuleExists, rule);
}

Db<void> update_rule(pg::Pool db, AutomodRuleId rule, const UpdateRuleRequest& req) {
  // The list starts with the rule's id, which takes $1 for the WHERE clause below; the columns
  // added later are numbered after it.
  pg::SetList set(rule);
  set.set_if("rule_type", req.rule_type);
  // Set by hand, not with set_if, because the value must first be turned into pg::Json.
  if (req.config) set.set("config", as_json(*req.config));
  set.set_if("action", req.action);
  set.set_if("enabled", req.enabled);
  // An UPDATE with an empty SET list is not valid SQL, so a request without changes ends here as a
  // success.
  if (set.empty()) co_return Result<void, pg::Error>{};
  // Matches by id alone, so the scope has to be settled beforehand with rule_exists. The row count
  // is not looked at: a rule deleted in between still gives success.
  auto done = co_await db.execute(set.update("automod_rules", "WHERE id = $1"));
  if (!done) co_return unexpected(std::move(done).error());
  co_return Result<void, pg::Error>{};
}

Db<AutomodRuleResponse> rule(pg::Pool db, AutomodRuleId rule) {
  co_return co_await pg::fetch_one<AutomodRuleResponse>(db, sql::kRuleById, rule);
}

Db<std::uint64_t> delete_rule(pg::Pool db, AutomodRuleId rule, std::optional<VantleId> vantle) {
  // The scope is tested inside the DELETE itself, so a rule outside it gives 0 and not an error.
  if (vantle) co_return co_await db.execute(sql::kDeleteVantleRule, rule, *vantle);
  co_return co_await db.execute(sql::kDeletePlatformRule, rule);
}

}  // namespace davrel::moderation::store
