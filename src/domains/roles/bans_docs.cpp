// What the ban routes' descriptions add to what their types say.
#include "domains/roles/bans_routes.hpp"
#include "openapi/describe.hpp"

namespace davrel::bans {

using openapi::describe;
using openapi::param;

namespace {
// The name must match the {slug} placeholder in the paths that register_routes gives these
// descriptions to.
web::ParameterDoc slug() { return param("slug", "Vantle slug"); }
}  // namespace

web::Operation list_bans_doc() {
  return describe("List bans for a vantle", {{200, "Ban list"}, {403, "Insufficient permissions"}}, {slug()});
}

// The 403 covers two refusals of ban_user, a missing permission and the owner as target; the 409
// is its answer when the store reports no new ban.
web::Operation ban_user_doc() {
  return describe("Ban a user from a vantle",
                  {{201, "User banned"}, {403, "Insufficient permissions or cannot ban owner"}, {409, "User already banned"}},
                  {slug(), param("user_id", "User ID to ban")});
}

// The 404 answers an unban that lifted nothing.
web::Operation unban_user_doc() {
  return describe("Unban a user", {{200, "User unbanned"}, {403, "Insufficient permissions"}, {404, "Ban not found"}},
                  {slug(), param("user_id", "User ID to unban")});
}

}  // namespace davrel::bans
