#pragma once
// The audit-log views: the whole log for platform administrators, with
// filters on actor, action type and target type, and one vantle's rows for
// its moderators. Newest first, a page at a time; read only.
#include "app/groups_fwd.hpp"
#include "web/operation.hpp"

namespace davrel::moderation::audit_log {

web::Operation admin_audit_log_doc();
web::Operation vantle_audit_log_doc();

void register_routes(const app::Groups& groups);

}  // namespace davrel::moderation::audit_log
