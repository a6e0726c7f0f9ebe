// What the automod routes' descriptions add to what their types say.
#include "domains/moderation/automod_routes.hpp"
#include "openapi/describe.hpp"

namespace davrel::moderation::automod {

using openapi::describe;
using openapi::param;

namespace {
// Shared by the four vantle operations; the name has to match the {slug} placeholder in the route
// paths.
web::ParameterDoc slug() { return param("slug", "Vantle slug"); }
// Named "id" to match the {id} placeholder. The update and delete operations of both scopes use
// it.
web::ParameterDoc rule_id() { return param("id", "Rule ID"); }
}  // namespace

web::Operation admin_list_rules_doc() {
  return describe("List all platform automod rules (admin)",
                  {{200, "Platform automod rules"}, {403, "Not a platform admin"}});
}

// 201 matches the Created wrapper the handler returns, and 400 stands for a body that the rule
// check refuses.
web::Operation admin_create_rule_doc() {
  return describe("Create a platform automod rule (admin)",
                  {{201, "Rule created"}, {400, "Invalid input"}, {403, "Not a platform admin"}});
}

// The 404 comes from a lookup made before the update, so nothing has been written when it is sent.
web::Operation admin_update_rule_doc() {
  return describe("Update a platform automod rule (admin)",
                  {{200, "Rule updated"}, {403, "Not a platform admin"}, {404, "Rule not found"}}, {rule_id()});
}

// Success is 200 because the handler answers with a message body. The 404 means the delete removed
// no row.
web::Operation admin_delete_rule_doc() {
  return describe("Delete a platform automod rule (admin)",
                  {{200, "Rule deleted"}, {403, "Not a platform admin"}, {404, "Rule not found"}}, {rule_id()});
}

web::Operation vantle_list_rules_doc() {
  return describe("List automod rules for a vantle (requires ADMINISTRATOR)",
                  {{200, "Vantle automod rules"}, {403, "Insufficient permissions"}}, {slug()});
}

web::Operation vantle_create_rule_doc() {
  return describe("Create a vantle automod rule (requires ADMINISTRATOR)",
                  {{201, "Rule created"}, {400, "Invalid input"}, {403, "Insufficient permissions"}}, {slug()});
}

// The parameters follow their order in the path, the slug first and then the rule id.
web::Operation vantle_update_rule_doc() {
  return describe("Update a vantle automod rule (requires ADMINISTRATOR)",
                  {{200, "Rule updated"}, {403, "Insufficient permissions"}, {404, "Rule not found"}},
                  {slug(), rule_id()});
}

web::Operation vantle_delete_rule_doc() {
  return describe("Delete a vantle automod rule (requires ADMINISTRATOR)",
                  {{200, "Rule deleted"}, {403, "Insufficient permissions"}, {404, "Rule not found"}},
                  {slug(), rule_id()});
}

}  // namespace davrel::moderation::automod
