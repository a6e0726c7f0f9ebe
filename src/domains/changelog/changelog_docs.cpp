// What the changelog routes' descriptions add to what their types say.
#include "domains/changelog/changelog_routes.hpp"
#include "openapi/describe.hpp"

namespace davrel::changelog {

using openapi::describe;
using openapi::param;

namespace {
// One 403 text for the three admin operations, so they read alike in the document.
constexpr const char* kNotAdmin = "Not a platform admin";
// Describes the {id} path segment, so only update and delete pass it.
web::ParameterDoc entry_id() { return param("id", "Changelog entry ID"); }
}  // namespace

// The 50 repeats the LIMIT in kListPublished; change them together.
web::Operation list_changelog_doc() {
  return describe("List latest changelog entries (public, most recent 50)", {{200, "Changelog entries"}});
}

// 201 matches the web::Created the handler returns; 400 covers a refusal by rules::check_create.
web::Operation admin_create_changelog_doc() {
  return describe("Create a changelog entry (admin)", {{201, "Entry created"}, {400, "Invalid input"}, {403, kNotAdmin}});
}

web::Operation admin_update_changelog_doc() {
  return describe("Update a changelog entry (admin)", {{200, "Entry updated"}, {404, "Entry not found"}, {403, kNotAdmin}},
                  {entry_id()});
}

// 200 and not 204, because the handler answers with a message body.
web::Operation admin_delete_changelog_doc() {
  return describe("Delete a changelog entry (admin)", {{200, "Entry deleted"}, {404, "Entry not found"}, {403, kNotAdmin}},
                  {entry_id()});
}

}  // namespace davrel::changelog
