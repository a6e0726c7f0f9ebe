// What the text vantle routes' descriptions add to what their types say.
#include "domains/channels/messages_routes.hpp"
#include "domains/channels/text_routes.hpp"
#include "openapi/describe.hpp"

namespace davrel::channels::text_vantles {

using openapi::describe;
using openapi::param;

namespace {
web::ParameterDoc slug() { return param("slug", "Vantle slug"); }
web::ParameterDoc text_vantle_id() { return param("text_vantle_id", "Text vantle ID"); }
web::ParameterDoc message_id() { return param("message_id", "Message ID"); }
}  // namespace

web::Operation list_text_vantles_doc() {
  return describe("List text vantles in a vantle", {{200, "Text vantle list"}, {403, "Not a member"}}, {slug()});
}

web::Operation create_text_vantle_doc() {
  return describe("Create a text vantle", {{201, "Text vantle created"}, {403, "Insufficient permissions"}},
                  {slug()});
}

web::Operation update_text_vantle_doc() {
  return describe("Update a text vantle", {{200, "Updated"}, {403, "Insufficient permissions"}, {404, "Not found"}},
                  {slug(), text_vantle_id()});
}

web::Operation delete_text_vantle_doc() {
  return describe("Delete a text vantle", {{200, "Deleted"}, {403, "Insufficient permissions"}, {404, "Not found"}},
                  {slug(), text_vantle_id()});
}

web::Operation get_messages_doc() {
  return describe("Get message history for a text vantle",
                  {{200, "Message history"}, {403, "Not a member"}, {404, "Not found"}}, {slug(), text_vantle_id()});
}

web::Operation edit_message_doc() {
  return describe("Edit a message (author only)",
                  {{200, "Message updated"}, {403, "Not the message author"}, {404, "Not found"}},
                  {slug(), text_vantle_id(), message_id()});
}

web::Operation delete_message_doc() {
  return describe("Delete a message (author or MODERATE_MESSAGES permission)",
                  {{204, "Message deleted"}, {403, "Insufficient permissions"}, {404, "Not found"}},
                  {slug(), text_vantle_id(), message_id()});
}

}  // namespace davrel::channels::text_vantles
