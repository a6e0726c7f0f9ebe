#pragma once
// The platform administrators' console: the user directory, account
// updates, platform bans, the vantle list and forced deletion, the
// dashboard counters and the system health probe.
#include "app/groups_fwd.hpp"
#include "web/operation.hpp"

namespace davrel::admin {

web::Operation list_users_doc();
web::Operation get_user_doc();
web::Operation update_user_doc();
web::Operation platform_ban_user_doc();
web::Operation platform_unban_user_doc();
web::Operation list_vantles_doc();
web::Operation force_delete_vantle_doc();
web::Operation get_dashboard_doc();
web::Operation system_health_doc();

void register_routes(const app::Groups& groups);

}  // namespace davrel::admin
