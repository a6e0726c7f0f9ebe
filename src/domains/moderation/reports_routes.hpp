#pragma once
// Reports: filing and the reporter's own views, the review lists of
// platform administrators and vantle moderators, and the actions they
// record on reports (records only: nobody is warned, muted or banned here).
#include <boost/asio/awaitable.hpp>

#include <string>
#include <tuple>
#include <vector>

#include "app/groups.hpp"
#include "domains/accounts/caller.hpp"
#include "domains/moderation/records.hpp"
#include "error/app_error.hpp"
#include "pg/pool.hpp"
#include "web/extract.hpp"
#include "web/operation.hpp"
#include "web/reply.hpp"

namespace davrel::moderation::reports {

using boost::asio::awaitable;

// Path of the vantle action route: slug, report.
using VantleReportPath = web::Path<std::tuple<std::string, ReportId>>;

// POST /api/v1/reports
awaitable<AppResult<web::Created<ReportResponse>>> create_report(auth::AuthUser caller, pg::Pool db,
                                                                 web::Json<CreateReportRequest> body);
// GET /api/v1/reports/mine
awaitable<AppResult<std::vector<ReportResponse>>> my_reports(auth::AuthUser caller, pg::Pool db);
// GET /api/v1/moderation/mine
awaitable<AppResult<std::vector<ModerationActionResponse>>> my_moderation(auth::AuthUser caller, pg::Pool db);
// GET /api/v1/admin/reports
awaitable<AppResult<std::vector<ReportDetailResponse>>> admin_list_reports(pg::Pool db,
                                                                           web::Query<StatusPageQuery> query);
// GET /api/v1/vantles/{slug}/reports
awaitable<AppResult<std::vector<ReportResponse>>> vantle_list_reports(auth::AuthUser caller, pg::Pool db,
                                                                      web::Path<std::string> slug);
// POST /api/v1/admin/reports/{id}/action
awaitable<AppResult<web::Created<ReportActionResponse>>> admin_take_action(auth::AuthUser caller, pg::Pool db,
                                                                           web::Path<ReportId> id,
                                                                           web::Json<TakeActionRequest> body);
// POST /api/v1/vantles/{slug}/reports/{id}/action
awaitable<AppResult<web::Created<ReportActionResponse>>> vantle_take_action(auth::AuthUser caller, pg::Pool db,
                                                                            VantleReportPath path,
                                                                            web::Json<TakeActionRequest> body);

web::Operation create_report_doc();
web::Operation my_reports_doc();
web::Operation my_moderation_doc();
web::Operation admin_list_reports_doc();
web::Operation vantle_list_reports_doc();
web::Operation admin_take_action_doc();
web::Operation vantle_take_action_doc();

std::vector<web::SchemaRef> schemas();
void register_routes(const app::Groups& groups);

}  // namespace davrel::moderation::reports
