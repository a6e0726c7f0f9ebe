#pragma once
// A vantle's roles: list, create, update, delete, and their assignment to
// members, under the role-management rule (rules.hpp).
#include "app/groups_fwd.hpp"
#include "web/operation.hpp"

namespace davrel::roles {

web::Operation list_roles_doc();
web::Operation create_role_doc();
web::Operation update_role_doc();
web::Operation delete_role_doc();
web::Operation assign_role_doc();
web::Operation unassign_role_doc();

void register_routes(const app::Groups& groups);

}  // namespace davrel::roles
