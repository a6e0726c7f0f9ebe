// What the vantle routes' descriptions add to what their types say.
#include "domains/vantles/vantles_routes.hpp"
#include "openapi/describe.hpp"

namespace davrel::vantles {

using openapi::describe;
using openapi::param;

namespace {
// Shared by the nine descriptions whose path has a slug. The name must equal the {slug} in the
// paths of register_routes, or the documentation describes a parameter the route does not have.
web::ParameterDoc slug() { return param("slug", "Vantle slug"); }
}  // namespace

// The handler has two conflicts, a slug another vantle has and a slug held among the shared names;
// the single 409 entry stands for both.
web::Operation create_vantle_doc() {
  return describe("Create a new vantle", {{201, "Vantle created"}, {400, "Invalid input"}, {409, "Slug already taken"}});
}

// There is no parameter for the user, because the handler takes the id from the signed-in caller.
web::Operation list_my_vantles_doc() {
  return describe("List the authenticated user's vantles", {{200, "User's vantles"}});
}

web::Operation discover_vantles_doc() {
  return describe("Discover public vantles (with optional search)", {{200, "Public vantles"}});
}

web::Operation get_vantle_doc() {
  return describe("Get vantle detail by slug (requires membership for private vantles)",
                  {{200, "Vantle detail"}, {404, "Not found"}}, {slug()});
}

web::Operation update_vantle_doc() {
  return describe("Update a vantle (requires MANAGE_VANTLE permission)",
                  {{200, "Vantle updated"}, {403, "Insufficient permissions"}, {404, "Not found"}}, {slug()});
}

web::Operation delete_vantle_doc() {
  return describe("Delete a vantle (owner only)", {{200, "Vantle deleted"}, {403, "Owner only"}, {404, "Not found"}},
                  {slug()});
}

// The 403 stands for two refusals, which the handler tests in this order: a private vantle first,
// then a ban.
web::Operation join_vantle_doc() {
  return describe("Join a vantle",
                  {{200, "Joined vantle"}, {403, "Banned or private"}, {404, "Not found"}, {409, "Already a member"}},
                  {slug()});
}

web::Operation leave_vantle_doc() {
  return describe("Leave a vantle (owner cannot leave)",
                  {{200, "Left vantle"}, {403, "Owner cannot leave"}, {404, "Not found"}}, {slug()});
}

web::Operation list_members_doc() {
  return describe("List members of a vantle", {{200, "Member list"}, {403, "Not a member"}, {404, "Not found"}},
                  {slug()});
}

// Success is 204 because kick_member answers without a body, while mute and unmute answer 200 with
// a message. The 403 covers a missing permission, the owner as target and a target of equal or
// higher rank.
web::Operation kick_member_doc() {
  return describe("Kick a member from a vantle",
                  {{204, "Member kicked"},
                   {403, "Insufficient permissions or cannot kick owner/higher rank"},
                   {404, "Not found"}},
                  {slug(), param("user_id", "User ID to kick")});
}

web::Operation mute_member_doc() {
  return describe("Mute a member in a vantle",
                  {{200, "Member muted"}, {403, "Insufficient permissions"}, {404, "Not found"}},
                  {slug(), param("user_id", "User ID to mute")});
}

web::Operation unmute_member_doc() {
  return describe("Unmute a member in a vantle",
                  {{200, "Member unmuted"}, {403, "Insufficient permissions"}, {404, "Not found"}},
                  {slug(), param("user_id", "User ID to unmute")});
}

}  // namespace davrel::vantles
