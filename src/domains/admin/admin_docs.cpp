// What the console routes' descriptions add to what their types say. The
// administrator guard's refusal is documented as "Not a platform admin".
#include "domains/admin/admin_routes.hpp"
#include "openapi/describe.hpp"

namespace davrel::admin {

using openapi::describe;
using openapi::param;

namespace {
// Each description in this namespace lists this text under 403, so rewording it here changes the
// documented refusal of the whole console.
constexpr const char* kNotAdmin = "Not a platform admin";
}  // namespace

// No 404 is listed: a search that matches nothing is an empty list under 200.
web::Operation list_users_doc() {
  return describe("List all users (admin, paginated, searchable)", {{200, "User list"}, {403, kNotAdmin}});
}

web::Operation get_user_doc() {
  return describe("Get user detail (admin)", {{200, "User detail"}, {403, kNotAdmin}, {404, "User not found"}},
                  {param("id", "User ID")});
}

web::Operation update_user_doc() {
  // The hex escapes are the UTF-8 bytes of an em dash. The space after them also ends the last
  // escape, which would otherwise take in any hex digit that followed.
  return describe("Update user (admin) \xE2\x80\x94 set admin status, active, subscription",
                  {{200, "User updated"}, {404, "User not found"}, {403, kNotAdmin}}, {param("id", "User ID")});
}

web::Operation platform_ban_user_doc() {
  return describe("Platform ban a user",
                  {{200, "User banned"}, {400, "Cannot ban self"}, {404, "User not found"}, {403, kNotAdmin}},
                  {param("id", "User ID to ban")});
}

// One 404 text covers both cases because the handler sees only that no row changed.
web::Operation platform_unban_user_doc() {
  return describe("Unban a platform-banned user",
                  {{200, "User unbanned"}, {404, "User not found or not banned"}, {403, kNotAdmin}},
                  {param("id", "User ID to unban")});
}

web::Operation list_vantles_doc() {
  return describe("List all vantles (admin, paginated, searchable)", {{200, "Vantle list"}, {403, kNotAdmin}});
}

// The 409 comes from the one kind of reference the deletion cannot clear; nothing is deleted then.
web::Operation force_delete_vantle_doc() {
  return describe("Force delete a vantle (admin)",
                  {{200, "Vantle deleted"}, {403, kNotAdmin}, {404, "Vantle not found"},
                   {409, "Automod triggers of platform rules refer to the vantle"}},
                  {param("id", "Vantle ID")});
}

web::Operation get_dashboard_doc() {
  return describe("Platform admin dashboard stats", {{200, "Dashboard statistics"}, {403, kNotAdmin}});
}

// A failed database probe is still a 200, with the failure told in the body.
web::Operation system_health_doc() {
  return describe("System health check (admin)", {{200, "System health"}, {403, kNotAdmin}});
}

}  // namespace davrel::admin
