// What the badge routes' descriptions add to what their types say.
#include "domains/badges/badges_routes.hpp"
#include "openapi/describe.hpp"

namespace davrel::badges {

using openapi::describe;
using openapi::param;

web::Operation create_badge_doc() {
  return describe("Create a custom badge for a vantle (vantle owner only)",
                  {{201, "Badge created"}, {400, "Invalid input"}, {401, "Unauthorized"}, {403, "Not the vantle owner"}});
}

// No 401 is listed because the route is registered in the public group.
web::Operation list_user_badges_doc() {
  return describe("List all badges for a user (public)", {{200, "User badges"}, {404, "User not found"}},
                  {param("username", "Username")});
}

// A vantle without badges is an empty list under 200, not a 404.
web::Operation list_vantle_badges_doc() {
  return describe("List all badges for a vantle (by slug)", {{200, "Badge list"}, {404, "Vantle not found"}},
                  {param("slug", "Vantle slug")});
}

// The 404 also answers for a target who is not a member of the badge's vantle. The parameter names
// repeat the placeholders of the route pattern.
web::Operation award_badge_doc() {
  return describe("Award a badge to a user",
                  {{204, "Badge awarded"}, {403, "Insufficient permissions"}, {404, "Badge or user not found"}},
                  {param("badge_id", "Badge ID"), param("user_id", "User ID to award badge to")});
}

// Revoking an award that does not exist is a 204 as well, since the handler does not look at the
// number of deleted rows.
web::Operation revoke_badge_doc() {
  return describe("Revoke a badge from a user", {{204, "Badge revoked"}, {401, "Unauthorized"}},
                  {param("badge_id", "Badge ID"), param("user_id", "User ID to revoke badge from")});
}

}  // namespace davrel::badges
