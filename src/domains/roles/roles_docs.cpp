// What the role routes' descriptions add to what their types say.
#include "domains/roles/roles_routes.hpp"
#include "openapi/describe.hpp"

namespace davrel::roles {

using openapi::describe;
using openapi::param;

namespace {
// The names given to param repeat the placeholders in the paths that register_routes binds; rename
// one and the other has to follow.
web::ParameterDoc slug() { return param("slug", "Vantle slug"); }
web::ParameterDoc role_id() { return param("role_id", "Role ID"); }
}  // namespace

web::Operation list_roles_doc() {
  return describe("List roles for a vantle", {{200, "Roles list"}, {404, "Vantle not found"}}, {slug()});
}

web::Operation create_role_doc() {
  return describe("Create a role in a vantle", {{201, "Role created"}, {403, "Insufficient permissions"}}, {slug()});
}

web::Operation update_role_doc() {
  // A request that changes nothing is a 200 too, with a different message.
  return describe("Update a role", {{200, "Role updated"}, {403, "Insufficient permissions"}, {404, "Role not found"}},
                  {slug(), role_id()});
}

web::Operation delete_role_doc() {
  return describe("Delete a role", {{200, "Role deleted"}, {403, "Insufficient permissions"}, {404, "Role not found"}},
                  {slug(), role_id()});
}

web::Operation assign_role_doc() {
  // The 404 covers both find_role coming up empty and a target user who is not a member of the
  // vantle.
  return describe("Assign a role to a member",
                  {{200, "Role assigned"}, {403, "Insufficient permissions"}, {404, "Role or user not found"}},
                  {slug(), role_id(), param("user_id", "User ID to assign role to")});
}

web::Operation unassign_role_doc() {
  // Unlike assignment, the 404 does not mention the user, because the handler makes no membership
  // check before removing the role.
  return describe("Remove a role from a member",
                  {{200, "Role removed"}, {403, "Insufficient permissions"}, {404, "Role not found"}},
                  {slug(), role_id(), param("user_id", "User ID to remove role from")});
}

}  // namespace davrel::roles
