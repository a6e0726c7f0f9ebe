#pragma once
// A vantle's roles: list, create, update, delete, and their assignment to
// members, under the role-management rule (rules.hpp).
#include <boost/asio/awaitable.hpp>

#include <string>
#include <tuple>
#include <vector>

#include "app/groups.hpp"
#include "app/state.hpp"
#include "domains/accounts/caller.hpp"
#include "domains/roles/records.hpp"
#include "error/app_error.hpp"
#include "pg/pool.hpp"
#include "web/extract.hpp"
#include "web/operation.hpp"
#include "web/reply.hpp"

namespace davrel::roles {

using MessageResponse = web::MessageResponse;
using RolePath = web::Path<std::tuple<std::string, RoleId>>;
using AssignPath = web::Path<std::tuple<std::string, RoleId, UserId>>;

// GET /api/v1/vantles/{slug}/roles
boost::asio::awaitable<AppResult<std::vector<RoleResponse>>> list_roles(auth::AuthUser caller, pg::Pool db,
                                                                        web::Path<std::string> slug);
// POST /api/v1/vantles/{slug}/roles
boost::asio::awaitable<AppResult<web::Created<RoleResponse>>> create_role(auth::AuthUser caller, pg::Pool db,
                                                                          web::Path<std::string> slug,
                                                                          web::Json<CreateRoleRequest> body);
// PATCH /api/v1/vantles/{slug}/roles/{role_id}
boost::asio::awaitable<AppResult<MessageResponse>> update_role(auth::AuthUser caller, pg::Pool db, RolePath path,
                                                               web::Json<UpdateRoleRequest> body);
// DELETE /api/v1/vantles/{slug}/roles/{role_id}
boost::asio::awaitable<AppResult<MessageResponse>> delete_role(auth::AuthUser caller, pg::Pool db, RolePath path);
// POST /api/v1/vantles/{slug}/roles/{role_id}/assign/{user_id}
boost::asio::awaitable<AppResult<MessageResponse>> assign_role(auth::AuthUser caller, pg::Pool db, AssignPath path);
// DELETE /api/v1/vantles/{slug}/roles/{role_id}/assign/{user_id}
boost::asio::awaitable<AppResult<MessageResponse>> unassign_role(auth::AuthUser caller, pg::Pool db, AssignPath path);

web::Operation list_roles_doc();
web::Operation create_role_doc();
web::Operation update_role_doc();
web::Operation delete_role_doc();
web::Operation assign_role_doc();
web::Operation unassign_role_doc();

void register_routes(const app::Groups& groups);

}  // namespace davrel::roles
