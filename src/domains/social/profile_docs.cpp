// What the settings, status and profile routes' descriptions add to what
// their types say.
#include "domains/social/profile_routes.hpp"
#include "openapi/describe.hpp"

namespace davrel::social::profile {

using openapi::describe;
using openapi::param;

web::Operation update_social_settings_doc() {
  return describe("Update social page settings (protected)",
                  {{200, "Settings updated"}, {400, "Invalid input"}, {401, "Unauthorized"}});
}

web::Operation update_status_doc() {
  return describe("Update status text only (protected)",
                  {{200, "Status updated"}, {400, "Invalid input"}, {401, "Unauthorized"}});
}

web::Operation get_social_profile_doc() {
  return describe("Get a user's full social profile (public)", {{200, "Social profile"}, {404, "User not found"}},
                  {param("username", "Username")});
}

}  // namespace davrel::social::profile
