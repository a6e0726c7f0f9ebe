// What the section routes' descriptions add to what their types say.
#include "domains/roles/sections_routes.hpp"
#include "openapi/describe.hpp"

namespace davrel::sections {

using openapi::describe;
using openapi::param;

namespace {
// These names match the placeholders in the section paths of register_routes.
web::ParameterDoc slug() { return param("slug", "Vantle slug"); }
web::ParameterDoc section_id() { return param("section_id", "Section ID"); }
}  // namespace

web::Operation list_sections_doc() {
  // No 403 is listed, since reading the sections asks for no permission.
  return describe("List sections for a vantle", {{200, "Section list"}, {404, "Vantle not found"}}, {slug()});
}

web::Operation create_section_doc() {
  return describe("Create a section", {{201, "Section created"}, {403, "Insufficient permissions"}}, {slug()});
}

web::Operation update_section_doc() {
  // Both request fields are optional, so either can be sent alone.
  return describe("Update a section (name and/or position)",
                  {{200, "Section updated"}, {403, "Insufficient permissions"}, {404, "Section not found"}},
                  {slug(), section_id()});
}

web::Operation delete_section_doc() {
  // The 404 for a section comes from the delete itself, when it removed no row; there is no lookup
  // before it.
  return describe("Delete a section",
                  {{200, "Section deleted"}, {403, "Insufficient permissions"}, {404, "Section not found"}},
                  {slug(), section_id()});
}

}  // namespace davrel::sections
