// What the link-preview and showcase routes' descriptions add to what their
// types say.
#include "domains/showcase/showcase_routes.hpp"
#include "openapi/describe.hpp"

namespace davrel::showcase {

using openapi::describe;
using openapi::param;

namespace {
// Shared by the update and delete descriptions, whose paths both carry the {id} placeholder.
web::ParameterDoc item_id() { return param("id", "Showcase item ID"); }
}  // namespace

web::Operation link_preview_doc() {
  return describe("Server-side OpenGraph link preview (protected)",
                  {{200, "Link preview"}, {400, "Invalid URL"}, {401, "Unauthorized"}});
}

web::Operation list_showcase_doc() {
  return describe("List showcase items for a user (public)", {{200, "Showcase items"}, {404, "User not found"}},
                  {param("username", "Username")});
}

// A showcase that is already full is among the cases behind the 400.
web::Operation create_showcase_item_doc() {
  return describe("Add a showcase item (protected)",
                  {{201, "Showcase item created"}, {400, "Invalid input"}, {401, "Unauthorized"}});
}

web::Operation update_showcase_item_doc() {
  return describe("Update a showcase item (protected)",
                  {{200, "Showcase item updated"}, {401, "Unauthorized"}, {403, "Not the owner"}, {404, "Item not found"}},
                  {item_id()});
}

// An unknown item gives 404 before ownership is compared, so 403 means that the item exists but
// belongs to someone else.
web::Operation delete_showcase_item_doc() {
  return describe("Delete a showcase item (protected)",
                  {{204, "Showcase item deleted"}, {401, "Unauthorized"}, {403, "Not the owner"}, {404, "Item not found"}},
                  {item_id()});
}

}  // namespace davrel::showcase
