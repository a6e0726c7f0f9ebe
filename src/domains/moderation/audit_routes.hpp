#pragma once
// The audit-log views: the whole log for platform administrators, with
// filters on actor, action type and target type, and one vantle's rows for
// its moderators. Newest first, a page at a time; read only.
#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

#include "app/groups.hpp"
#include "domains/accounts/caller.hpp"
#include "domains/moderation/records.hpp"
#include "error/app_error.hpp"
#include "pg/pool.hpp"
#include "web/extract.hpp"
#include "web/operation.hpp"
#include "web/reply.hpp"

namespace davrel::moderation::audit_log {

using boost::asio::awaitable;

// GET /api/v1/admin/audit-log
awaitable<AppResult<std::vector<AuditLogEntry>>> admin_audit_log(pg::Pool db, web::Query<AdminAuditQuery> query);
// GET /api/v1/vantles/{slug}/audit-log
awaitable<AppResult<std::vector<AuditLogEntry>>> vantle_audit_log(auth::AuthUser caller, pg::Pool db,
                                                                  web::Path<std::string> slug,
                                                                  web::Query<VantleAuditQuery> query);

web::Operation admin_audit_log_doc();
web::Operation vantle_audit_log_doc();

void register_routes(const app::Groups& groups);

}  // namespace davrel::moderation::audit_log
