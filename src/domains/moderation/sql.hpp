/*
 * Holds the SQL text that the store functions run, with values passed only as numbered parameters.
 * Column lists shared by several statements are macros, because adjacent string literals join at
 * compile time while string_view constants do not; each macro is undefined after its last use. The
 * order of the parameters is a contract with the calls in store.cpp, and the column aliases are
 * one with the records.
 */
#pragma once
// The moderation statements. Column names match the fields of the records
// in records.hpp that the rows decode into.
#include <string_view>

namespace davrel::moderation::sql {

// ---- reports

inline constexpr std::string_view kInsertReport =
    "INSERT INTO reports (reporter_id, reported_user_id, reported_message_id, vantle_id, category, description) "
    "VALUES ($1, $2, $3, $4, $5, $6) "
    "RETURNING id, reporter_id, reported_user_id, reported_message_id, vantle_id, category, description, status, "
    "created_at";

// The text ends in a space so that a WHERE literal can follow directly. The inner join drops a
// report whose reporter has no users row.
#define DAVREL_REPORT_COLUMNS                                                                         \
  "SELECT r.id, r.reporter_id, u.username AS reporter_username, r.reported_user_id, r.reported_message_id, " \
  "r.vantle_id, r.category, r.description, r.status, r.created_at "                                         \
  "FROM reports r JOIN users u ON u.id = r.reporter_id "

inline constexpr std::string_view kMyReports = DAVREL_REPORT_COLUMNS
    "WHERE r.reporter_id = $1 ORDER BY r.created_at DESC";

// Escalated first, then pending, then the rest; oldest first in each group.
// Each report comes with the actions taken on it, oldest first, as a JSON
// array of ReportActionResponse (empty when none): a list holds one
// database connection, and asks for nothing more per batch.
inline constexpr std::string_view kAdminReportsPage =
    "SELECT r.id, r.reporter_id, u.username AS reporter_username, r.reported_user_id, r.reported_message_id, "
    "r.vantle_id, r.category, r.description, r.status, r.created_at, COALESCE(a.actions, '[]'::json) AS actions "
    "FROM reports r JOIN users u ON u.id = r.reporter_id "
    "LEFT JOIN LATERAL (SELECT json_agg(json_build_object('id', ra.id, 'report_id', ra.report_id, "
    "'actor_id', ra.actor_id, 'actor_username', au.username, 'action_type', ra.action_type, "
    "'reason', ra.reason, 'created_at', ra.created_at) ORDER BY ra.created_at ASC) AS actions "
    "FROM report_actions ra JOIN users au ON au.id = ra.actor_id WHERE ra.report_id = r.id) a ON true "
    "WHERE ($1 = 'all' OR r.status = $1) "
    "ORDER BY CASE WHEN r.status = 'escalated' THEN 0 WHEN r.status = 'pending' THEN 1 ELSE 2 END, "
    "r.created_at ASC LIMIT $2 OFFSET $3";

// A report filed without a vantle has a null vantle_id, which equals nothing, so it appears in no
// vantle's list.
inline constexpr std::string_view kVantleReports = DAVREL_REPORT_COLUMNS
    "WHERE r.vantle_id = $1 ORDER BY r.created_at DESC";

#undef DAVREL_REPORT_COLUMNS

// The reported user is found through the report, as the action row is not asked for one. The actor
// is not among the columns, so this list does not tell who acted.
inline constexpr std::string_view kMyModeration =
    "SELECT ra.id, ra.report_id, ra.action_type, ra.reason, ra.created_at "
    "FROM report_actions ra JOIN reports r ON r.id = ra.report_id "
    "WHERE r.reported_user_id = $1 ORDER BY ra.created_at DESC";

inline constexpr std::string_view kReportExists = "SELECT EXISTS(SELECT 1 FROM reports WHERE id = $1)";
// A report of another vantle gives false, just like one that does not exist.
inline constexpr std::string_view kReportInVantleExists =
    "SELECT EXISTS(SELECT 1 FROM reports WHERE id = $1 AND vantle_id = $2)";

// The generated id and time come back with the insert, which saves a second query.
inline constexpr std::string_view kInsertAction =
    "INSERT INTO report_actions (report_id, actor_id, action_type, reason) "
    "VALUES ($1, $2, $3, $4) "
    "RETURNING id, report_id, actor_id, action_type, reason, created_at";

// The old status is not tested, so the latest action wins: "warn" and then "dismiss" takes a
// report from resolved to dismissed.
inline constexpr std::string_view kSetReportStatus = "UPDATE reports SET status = $2 WHERE id = $1";

// ---- appeals

#define DAVREL_APPEAL_COLUMNS                                                                            \
  "id, report_action_id, user_id, content AS reason, status, reviewed_by AS reviewer_id, " \
  "review_reason AS reviewer_reason, created_at, reviewed_at"

// A report that names no user still yields a row, holding null; no row at all means the action is
// unknown. action_target keeps the two apart.
inline constexpr std::string_view kActionTarget =
    "SELECT r.reported_user_id FROM report_actions ra JOIN reports r ON r.id = ra.report_id WHERE ra.id = $1";

// The text is stored in the column content but returned as reason, the name the record decodes.
inline constexpr std::string_view kInsertAppeal =
    "INSERT INTO appeals (report_action_id, user_id, content) VALUES ($1, $2, $3) "
    "RETURNING " DAVREL_APPEAL_COLUMNS;

inline constexpr std::string_view kMyAppeals =
    "SELECT " DAVREL_APPEAL_COLUMNS " FROM appeals WHERE user_id = $1 ORDER BY created_at DESC";

// Pending first, then the decided ones; oldest first in each group.
inline constexpr std::string_view kAdminAppealsPage =
    "SELECT " DAVREL_APPEAL_COLUMNS " FROM appeals WHERE ($1 = 'all' OR status = $1) "
    "ORDER BY CASE WHEN status = 'pending' THEN 0 ELSE 1 END, created_at ASC LIMIT $2 OFFSET $3";

// The test for 'pending' is part of the UPDATE, so of two reviewers deciding at once only the
// first changes the row; the second gets a count of 0 and overwrites nothing.
inline constexpr std::string_view kReviewAppeal =
    "UPDATE appeals SET status = $2, reviewed_by = $3, review_reason = $4, reviewed_at = NOW() "
    "WHERE id = $1 AND status = 'pending'";

inline constexpr std::string_view kAppealById = "SELECT " DAVREL_APPEAL_COLUMNS " FROM appeals WHERE id = $1";

#undef DAVREL_APPEAL_COLUMNS

// ---- audit log

#define DAVREL_AUDIT_COLUMNS                                                                            \
  "SELECT al.id, al.actor_id, u.username AS actor_username, al.action_type, al.target_type, "         \
  "al.target_id, al.vantle_id, al.metadata, al.created_at FROM audit_log al "                          \
  "LEFT JOIN users u ON u.id = al.actor_id "

// Each filter switches itself off, so one statement serves every combination. The cast gives $1 a
// type, which IS NULL alone would not. The left join in the shared columns keeps entries without a
// matching user, with a null actor_username.
inline constexpr std::string_view kAdminAuditPage = DAVREL_AUDIT_COLUMNS
    "WHERE ($1::uuid IS NULL OR al.actor_id = $1) AND ($2 = '' OR al.action_type = $2) "
    "AND ($3 = '' OR al.target_type = $3) ORDER BY al.created_at DESC LIMIT $4 OFFSET $5";

inline constexpr std::string_view kVantleAuditPage = DAVREL_AUDIT_COLUMNS
    "WHERE al.vantle_id = $1 ORDER BY al.created_at DESC LIMIT $2 OFFSET $3";

#undef DAVREL_AUDIT_COLUMNS

// ---- automod rules

#define DAVREL_RULE_COLUMNS "id, scope, vantle_id, rule_type, config, action, enabled, created_at"

inline constexpr std::string_view kPlatformRules =
    "SELECT " DAVREL_RULE_COLUMNS " FROM automod_rules WHERE scope = 'platform' ORDER BY created_at ASC";
inline constexpr std::string_view kVantleRules =
    "SELECT " DAVREL_RULE_COLUMNS " FROM automod_rules WHERE scope = 'vantle' AND vantle_id = $1 "
    "ORDER BY created_at ASC";

// With no vantle to bind, the numbering starts at rule_type; in the vantle form below every
// parameter sits one place later, so the two argument lists are not interchangeable.
inline constexpr std::string_view kInsertPlatformRule =
    "INSERT INTO automod_rules (scope, vantle_id, rule_type, config, action, enabled, created_by) "
    "VALUES ('platform', NULL, $1, $2, $3, $4, $5) RETURNING " DAVREL_RULE_COLUMNS;
inline constexpr std::string_view kInsertVantleRule =
    "INSERT INTO automod_rules (scope, vantle_id, rule_type, config, action, enabled, created_by) "
    "VALUES ('vantle', $1, $2, $3, $4, $5, $6) RETURNING " DAVREL_RULE_COLUMNS;

// The scope is tested along with the id, so a vantle's rule counts as missing here.
inline constexpr std::string_view kPlatformRuleExists =
    "SELECT EXISTS(SELECT 1 FROM automod_rules WHERE id = $1 AND scope = 'platform')";
inline constexpr std::string_view kVantleRuleExists =
    "SELECT EXISTS(SELECT 1 FROM automod_rules WHERE id = $1 AND scope = 'vantle' AND vantle_id = $2)";

// Looks at the id alone, whatever the scope; a caller that must stay within one scope has to test
// that with the two statements above.
inline constexpr std::string_view kRuleById = "SELECT " DAVREL_RULE_COLUMNS " FROM automod_rules WHERE id = $1";

inline constexpr std::string_view kDeletePlatformRule =
    "DELETE FROM automod_rules WHERE id = $1 AND scope = 'platform'";
// A rule of another vantle or of the platform is left in place and the count is 0.
inline constexpr std::string_view kDeleteVantleRule =
    "DELETE FROM automod_rules WHERE id = $1 AND scope = 'vantle' AND vantle_id = $2";

#undef DAVREL_RULE_COLUMNS

}  // namespace davrel::moderation::sql
