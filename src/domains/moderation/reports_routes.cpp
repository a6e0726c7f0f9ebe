/*
 * Takes in user reports, lists them for their authors, for administrators and for a vantle's
 * moderators, and records the actions taken on them. Both action routes first establish that the
 * report exists in their scope and then hand over to one shared coroutine, which validates, stores
 * the action with the report's new status, writes the audit row and builds the answer. Lists are
 * streamed from the store; the admin list is paged and also decodes each report's actions from
 * JSON text in its row.
 */
#include "domains/moderation/reports_routes.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <string>
#include <tuple>
#include <utility>

#include "app/groups.hpp"
#include "common/paging.hpp"
#include "domains/accounts/caller.hpp"
#include "domains/moderation/audit.hpp"
#include "domains/moderation/records.hpp"
#include "domains/moderation/rules.hpp"
#include "domains/moderation/store.hpp"
#include "error/app_error.hpp"
#include "json/json.hpp"
#include "domains/access/permissions.hpp"
#include "domains/access/access.hpp"
#include "openapi/schema.hpp"
#include "pg/pool.hpp"
#include "web/extract.hpp"
#include "web/reply.hpp"
#include "web/streamed.hpp"

namespace davrel::moderation::reports {

using boost::asio::awaitable;
// Path of the vantle action route: slug, report.
using VantleReportPath = web::Path<std::tuple<std::string, ReportId>>;

namespace {

// Used by both vantle handlers, so listing and acting refuse with the same words.
constexpr std::string_view kModerateRefusal = "Requires MODERATE_MESSAGES permission";

// Stores the action and the report's new status together, then the audit
// row; answers the action as the caller recorded it.
awaitable<AppResult<web::Created<ReportActionResponse>>> take_action(const auth::AuthUser& caller, const pg::Pool& db,
                                                                     ReportId report, const TakeActionRequest& req,
                                                                     std::string_view audit_action,
                                                                     std::optional<VantleId> vantle) {
  // Nothing here checks that the report exists or that the caller may act on it; both have to be
  // settled before this is called.
  if (auto refused = rules::check_action(req)) co_return err(AppError::bad_request(*refused));
  // A missing reason is stored as an empty string, while the audit metadata below keeps the
  // difference. With no reason sent, the action gets "" and the metadata null; with "" sent, both
  // get "".
  const std::string reason = req.reason.value_or("");
  // The new status depends on the action type alone and travels in the same call as the action, so
  // the two are not written by separate steps here.
  DAVREL_CO_TRY_BIND(row, co_await store::record_action(db, report, caller.user_id, req.action_type, reason,
                                                        rules::report_status_after(req.action_type)));
  // The reason key starts as null so that it is present in the metadata even when the request has
  // none.
  boost::json::object meta{{"action_type", req.action_type}, {"reason", nullptr}};
  if (req.reason) meta["reason"] = *req.reason;
  co_await audit::record(db, caller.user_id, audit_action, audit::target::kReport, report.uuid(), vantle,
                         boost::json::value(std::move(meta)));
  // The values come from the stored row, except for the username, which the inserted row does not
  // carry.
  co_return web::Created{ReportActionResponse{.id = row->id,
                                              .report_id = row->report_id,
                                              .actor_id = row->actor_id,
                                              .actor_username = caller.username,
                                              .action_type = std::move(row->action_type),
                                              .reason = std::move(row->reason),
                                              .created_at = row->created_at}};
}

// POST /api/v1/reports
awaitable<AppResult<web::Created<ReportResponse>>> create_report(auth::AuthUser caller, pg::Pool db,
                                                                 web::Json<CreateReportRequest> body) {
  const auto& req = *body;
  if (auto refused = rules::check_report(req)) co_return err(AppError::bad_request(*refused));
  DAVREL_CO_TRY_BIND(row, co_await store::insert_report(db, caller.user_id, req));
  // A reference, so the moves below take the strings straight out of the row. This is its last
  // use.
  auto& r = *row;
  co_return web::Created{ReportResponse{.id = r.id,
                                        .reporter_id = r.reporter_id,
                                        .reporter_username = caller.username,
                                        .reported_user_id = r.reported_user_id,
                                        .reported_message_id = r.reported_message_id,
                                        .vantle_id = r.vantle_id,
                                        .category = std::move(r.category),
                                        .description = std::move(r.description),
                                        .status = std::move(r.status),
                                        .created_at = r.created_at}};
}

// GET /api/v1/reports/mine
awaitable<AppResult<web::Streamed<ReportResponse>>> my_reports(auth::AuthUser caller, pg::Pool db) {
  // No window is passed, so unlike the admin list this one takes no page parameters.
  DAVREL_CO_TRY_BIND(rows, co_await store::reports_by(db, caller.user_id));
  co_return co_await web::stream_list(std::move(*rows));
}

// GET /api/v1/moderation/mine
awaitable<AppResult<web::Streamed<ModerationActionResponse>>> my_moderation(auth::AuthUser caller, pg::Pool db) {
  // The id comes from the signed-in caller and not from the request, so users can ask only about
  // themselves.
  DAVREL_CO_TRY_BIND(rows, co_await store::actions_against(db, caller.user_id));
  co_return co_await web::stream_list(std::move(*rows));
}

// The reports of a batch with their actions, which came in the same rows.
awaitable<AppResult<std::vector<ReportDetailResponse>>> with_actions(std::vector<store::ReportPageRow> batch) {
  std::vector<ReportDetailResponse> out;
  out.reserve(batch.size());
  for (auto& r : batch) {
    // Each row brings its report's actions as JSON text, which saves a query per report. The keys
    // in that text have to fit the described fields of ReportActionResponse.
    auto actions = json::decode<std::vector<ReportActionResponse>>(r.actions.text);
    // One report whose actions do not decode fails the whole batch with an internal error; the
    // report is not sent with its actions missing.
    if (!actions)
      co_return err(AppError::internal("the actions of report " + json::encode(r.id) + " did not decode: " +
                                       actions.error().message));
    // The cast selects just the ReportResponse part of the row to move. The error text above needs
    // the report id, so the move has to come after it.
    out.push_back(ReportDetailResponse{std::move(static_cast<ReportResponse&>(r)), std::move(*actions)});
  }
  co_return out;
}

// GET /api/v1/admin/reports
awaitable<AppResult<web::Streamed<ReportDetailResponse>>> admin_list_reports(pg::Pool db,
                                                                             web::Query<StatusPageQuery> query) {
  const auto w = paging::kModerationLists.window(query->page, query->per_page);
  // Leaving out the status is the same as sending "all". An empty status is not absent and goes to
  // the store as it is.
  DAVREL_CO_TRY_BIND(page, co_await store::reports_page(db, query->status.value_or("all"), w));
  // Rows are converted batch by batch as the list is streamed. The lambda captures nothing and
  // gives each batch away by value, so the coroutine owns the rows it works on.
  co_return co_await web::stream_list<ReportDetailResponse>(
      std::move(*page), [](std::vector<store::ReportPageRow>&& batch) { return with_actions(std::move(batch)); });
}

// GET /api/v1/vantles/{slug}/reports
awaitable<AppResult<web::Streamed<ReportResponse>>> vantle_list_reports(auth::AuthUser caller, pg::Pool db,
                                                                        web::Path<std::string> slug) {
  DAVREL_CO_TRY_BIND(
      v, co_await access::permitted(db, *slug, caller.user_id, access::permissions::MODERATE_MESSAGES,
                                             std::string(kModerateRefusal)));
  DAVREL_CO_TRY_BIND(rows, co_await store::reports_of_vantle(db, v->id));
  co_return co_await web::stream_list(std::move(*rows));
}

// POST /api/v1/admin/reports/{id}/action
awaitable<AppResult<web::Created<ReportActionResponse>>> admin_take_action(auth::AuthUser caller, pg::Pool db,
                                                                           web::Path<ReportId> id,
                                                                           web::Json<TakeActionRequest> body) {
  // Turns an unknown id into a 404 before anything is written. No vantle id is involved, so an
  // administrator can act on any report that exists.
  DAVREL_CO_TRY_BIND(found, co_await store::report_exists(db, *id));
  if (!*found) co_return err(AppError::not_found("Report not found"));
  // The action type is left to the table's list of types.
  co_return co_await take_action(caller, db, *id, *body, audit::action::kAdminReportAction, std::nullopt);
}

// POST /api/v1/vantles/{slug}/reports/{id}/action
awaitable<AppResult<web::Created<ReportActionResponse>>> vantle_take_action(auth::AuthUser caller, pg::Pool db,
                                                                            VantleReportPath path,
                                                                            web::Json<TakeActionRequest> body) {
  // Both names refer into the path parameter, which the coroutine keeps until it ends.
  const auto& [slug, report] = *path;
  DAVREL_CO_TRY_BIND(
      v, co_await access::permitted(db, slug, caller.user_id, access::permissions::MODERATE_MESSAGES,
                                             std::string(kModerateRefusal)));
  // Moderators have a narrower set of actions than administrators. This test applies to this route
  // only, so the shared coroutine cannot be relied on for it.
  if (!rules::vantle_action_allowed(body->action_type))
    co_return err(AppError::bad_request(rules::kVantleActionsRefusal));
  // The shared coroutine writes by report id alone, so this lookup is what keeps moderators from
  // acting on a report of another vantle.
  DAVREL_CO_TRY_BIND(found, co_await store::report_in_vantle(db, report, v->id));
  if (!*found) co_return err(AppError::not_found("Report not found in this vantle"));
  co_return co_await take_action(caller, db, report, *body, audit::action::kVantleReportAction, v->id);
}

}  // namespace

// No handler here answers with MessageResponse, so its schema is named explicitly.
std::vector<web::SchemaRef> schemas() { return {openapi::schema_ref<web::MessageResponse>()}; }

// The admin handlers make no permission check and depend on the admin group for it. The signed-in
// group supplies the caller, and the vantle handlers then check that caller's permission
// themselves.
void register_routes(const app::Groups& groups) {
  auto& s = groups.signed_in;
  auto& a = groups.admin;
  s.post("/api/v1/reports", DAVREL_HANDLER(reports::create_report), create_report_doc());
  s.get("/api/v1/reports/mine", DAVREL_HANDLER(reports::my_reports), my_reports_doc());
  s.get("/api/v1/moderation/mine", DAVREL_HANDLER(reports::my_moderation), my_moderation_doc());
  a.get("/api/v1/admin/reports", DAVREL_HANDLER(reports::admin_list_reports), admin_list_reports_doc());
  a.post("/api/v1/admin/reports/{id}/action", DAVREL_HANDLER(reports::admin_take_action), admin_take_action_doc());
  s.get("/api/v1/vantles/{slug}/reports", DAVREL_HANDLER(reports::vantle_list_reports), vantle_list_reports_doc());
  s.post("/api/v1/vantles/{slug}/reports/{id}/action", DAVREL_HANDLER(reports::vantle_take_action),
         vantle_take_action_doc());
}

}  // namespace davrel::moderation::reports
