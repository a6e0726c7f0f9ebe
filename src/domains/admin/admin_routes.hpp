#pragma once
// The platform administrators' console: the user directory, account
// updates, platform bans, the vantle list and forced deletion, the
// dashboard counters and the system health probe.
#include <boost/asio/awaitable.hpp>

#include <vector>

#include "app/groups.hpp"
#include "app/state.hpp"
#include "domains/accounts/caller.hpp"
#include "domains/admin/records.hpp"
#include "error/app_error.hpp"
#include "pg/pool.hpp"
#include "web/extract.hpp"
#include "web/operation.hpp"
#include "web/reply.hpp"

namespace davrel::admin {

using MessageResponse = web::MessageResponse;
using boost::asio::awaitable;

// GET /api/v1/admin/users
awaitable<AppResult<std::vector<AdminUserResponse>>> list_users(auth::AuthUser caller, pg::Pool db,
                                                                web::Query<AdminUserQuery> query);
// GET /api/v1/admin/users/{id}
awaitable<AppResult<AdminUserResponse>> get_user(auth::AuthUser caller, pg::Pool db, web::Path<UserId> id);
// PATCH /api/v1/admin/users/{id}
awaitable<AppResult<MessageResponse>> update_user(auth::AuthUser caller, const app::AppState& state,
                                                  web::Path<UserId> id, web::Json<UpdateUserRequest> body);
// POST /api/v1/admin/users/{id}/ban
awaitable<AppResult<MessageResponse>> platform_ban_user(auth::AuthUser caller, const app::AppState& state,
                                                        web::Path<UserId> id, web::Json<PlatformBanRequest> body);
// DELETE /api/v1/admin/users/{id}/ban
awaitable<AppResult<MessageResponse>> platform_unban_user(auth::AuthUser caller, pg::Pool db, web::Path<UserId> id);
// GET /api/v1/admin/vantles
awaitable<AppResult<std::vector<AdminVantleResponse>>> list_vantles(auth::AuthUser caller, pg::Pool db,
                                                                    web::Query<AdminVantleQuery> query);
// DELETE /api/v1/admin/vantles/{id}
awaitable<AppResult<MessageResponse>> force_delete_vantle(auth::AuthUser caller, pg::Pool db, web::Path<VantleId> id);
// GET /api/v1/admin/dashboard
awaitable<AppResult<DashboardStats>> get_dashboard(auth::AuthUser caller, pg::Pool db);
// GET /api/v1/admin/system/health
awaitable<SystemHealthResponse> system_health(auth::AuthUser caller, pg::Pool db);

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
