// What the invite routes' descriptions add to what their types say.
#include "domains/roles/invites_routes.hpp"
#include "openapi/describe.hpp"

namespace davrel::invites {

using openapi::describe;
using openapi::param;

namespace {
// Shared by the three descriptions whose paths contain {slug}; the name must match that
// placeholder.
web::ParameterDoc slug() { return param("slug", "Vantle slug"); }
}  // namespace

web::Operation list_invites_doc() {
  return describe("List invites for a vantle", {{200, "Invite list"}, {403, "Insufficient permissions"}}, {slug()});
}

web::Operation create_invite_doc() {
  return describe("Create an invite", {{201, "Invite created"}, {403, "Insufficient permissions"}}, {slug()});
}

// The 404 answers a delete that removed no row, as when the same invite is deleted twice.
web::Operation delete_invite_doc() {
  return describe("Delete an invite",
                  {{200, "Invite deleted"}, {403, "Insufficient permissions"}, {404, "Invite not found"}},
                  {slug(), param("invite_id", "Invite ID")});
}

// The path has no slug, since the code alone leads to the vantle. The 403 also answers an invite
// that has reached its maximum uses, and the 409 leaves the existing membership as it is.
web::Operation accept_invite_doc() {
  return describe("Accept an invite by code \xE2\x80\x94 joins the vantle",
                  {{200, "Joined via invite"},
                   {403, "Banned or invite expired"},
                   {404, "Invite not found"},
                   {409, "Already a member"}},
                  {param("code", "Invite code")});
}

}  // namespace davrel::invites
