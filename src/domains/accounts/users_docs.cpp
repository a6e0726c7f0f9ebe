// What the profile routes' descriptions add to what their types say.
#include "domains/accounts/users_routes.hpp"
#include "http/server.hpp"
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
  auto op = openapi::describe("Upload an avatar image for the current user",
                              {{200, "Avatar uploaded"}, {400, "Bad request"}, {401, "Not authenticated"}});
  op.description = "Every refusal is JSON, {\"error\":\"…\"}.";
  op.request_body = openapi::multipart_file_body(
      http::ServerOptions{}.max_body_bytes,
      "The image. Its `Content-Type` must be an `image/…` type other than SVG and XML (`image/png` when absent).");
  return op;
}

}  // namespace davrel::users
