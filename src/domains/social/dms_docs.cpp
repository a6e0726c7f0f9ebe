// What the direct-message routes' descriptions add to what their types say.
#include "domains/social/dms_routes.hpp"
#include "openapi/describe.hpp"

namespace davrel::social::dm {

using openapi::describe;
using openapi::param;

// No parameters are described, since the route takes nothing but the caller; 401 applies because
// it is registered in the signed-in group.
web::Operation list_conversations_doc() {
  return describe("List DM conversations for the authenticated user",
                  {{200, "Conversation list"}, {401, "Unauthorized"}});
}

// The parameter name has to match the {user_id} segment of the path this is registered with.
web::Operation get_dm_messages_doc() {
  return describe("Get DM message history with a user",
                  {{200, "Message list"},
                   {401, "Unauthorized"},
                   {403, "Not a participant in this conversation"},
                   {404, "User not found"}},
                  {param("user_id", "The other user's ID")});
}

// Success is 201 because the handler answers web::Created. The 400 covers two refusals, both made
// before the recipient is looked up.
web::Operation send_dm_doc() {
  return describe("Send a direct message to a user",
                  {{201, "Message sent"},
                   {400, "Invalid content or cannot DM yourself"},
                   {401, "Unauthorized"},
                   {404, "User not found"}},
                  {param("user_id", "Recipient user ID")});
}

}  // namespace davrel::social::dm
