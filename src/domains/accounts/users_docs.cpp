// What the profile routes' descriptions add to what their types say.
#include "domains/accounts/users_routes.hpp"
#include "openapi/describe.hpp"

namespace davrel::users {

web::Operation get_me_doc() {
  // The account route GET /api/v1/auth/me is also a `get_me`; ids are unique
  // in the document.
  auto op = openapi::describe("Get the current user's profile", {{200, "User profile"}, {401, "Not authenticated"}});
  op.operation_id = "users_get_me";
  return op;
}

web::Operation update_me_doc() {
  return openapi::describe("Update the current user's profile (display_name and/or bio)",
                           {{200, "Profile updated"}, {400, "Invalid input"}, {401, "Not authenticated"}});
}

web::Operation upload_avatar_doc() {
  return openapi::describe("Upload an avatar image for the current user",
                           {{200, "Avatar uploaded"}, {400, "Bad request"}, {401, "Not authenticated"}});
}

}  // namespace davrel::users
