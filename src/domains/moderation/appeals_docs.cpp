// What the appeal routes' descriptions add to what their types say.
#include "domains/moderation/appeals_routes.hpp"
#include "openapi/describe.hpp"

namespace davrel::moderation::appeals {

using openapi::describe;
using openapi::param;

// The 409 is the route's answer to a unique violation on insert, and 201 matches its web::Created
// reply.
web::Operation create_appeal_doc() {
  return describe("Submit an appeal for a moderation action",
                  {{201, "Appeal submitted"}, {400, "Invalid input"}, {409, "Appeal already exists for this action"}});
}

web::Operation my_appeals_doc() { return describe("Get my appeals", {{200, "User's appeals"}}); }

web::Operation admin_list_appeals_doc() {
  return describe("List all appeals (admin, paginated, filterable by status)",
                  {{200, "Appeal list"}, {403, "Not a platform admin"}});
}

// The 404 also covers an appeal that has already been reviewed: the route sees zero changed rows
// in both cases and does not tell them apart.
web::Operation admin_review_appeal_doc() {
  return describe(
      "Review an appeal (admin)",
      {{200, "Appeal reviewed"}, {400, "Invalid status"}, {403, "Not a platform admin"}, {404, "Appeal not found"}},
      {param("id", "Appeal ID")});
}

}  // namespace davrel::moderation::appeals
