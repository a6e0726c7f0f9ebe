// What the text vantle routes' descriptions add to what their types say.
#include "domains/channels/messages_routes.hpp"
#include "domains/channels/text_routes.hpp"
#include "openapi/describe.hpp"

namespace davrel::channels::text_vantles {

using openapi::describe;
using openapi::param;

namespace {
// The names given to param here and below are spelled as the placeholders in the registered paths;
// renaming one means changing both.
web::ParameterDoc slug() { return param("slug", "Vantle slug"); }
web::ParameterDoc text_vantle_id() { return param("text_vantle_id", "Text vantle ID"); }
web::ParameterDoc message_id() { return param("message_id", "Message ID"); }
}  // namespace

web::Operation list_text_vantles_doc() {
  return describe("List text vantles in a vantle", {{200, "Text vantle list"}, {403, "Not a member"}}, {slug()});
}

web::Operation create_text_vantle_doc() {
  // 201 goes with the web::Created that create_text_vantle returns.
  return describe("Create a text vantle", {{201, "Text vantle created"}, {403, "Insufficient permissions"}},
                  {slug()});
}

web::Operation update_text_vantle_doc() {
  return describe("Update a text vantle", {{200, "Updated"}, {403, "Insufficient permissions"}, {404, "Not found"}},
                  {slug(), text_vantle_id()});
}

web::Operation delete_text_vantle_doc() {
  // This deletion answers with a MessageResponse body, hence 200 where deleting a message has 204.
  return describe("Delete a text vantle", {{200, "Deleted"}, {403, "Insufficient permissions"}, {404, "Not found"}},
                  {slug(), text_vantle_id()});
}

web::Operation get_messages_doc() {
  // Kept in a variable, unlike the other descriptions, because the long text is added after
  // describe has built the operation.
  auto op = describe("Get message history for a text vantle",
                     {{200, "Message history: one page, oldest first"}, {403, "Not a member"}, {404, "Not found"}},
                     {slug(), text_vantle_id()});
  // This text repeats rules kept elsewhere and must change with them. The bounds are page_size's:
  // a `limit` of 0 reads 1 message, 250 reads 100. The order is the one message_page leaves after
  // its reversal. An unknown `before` gives an empty page because the sub-select in
  // kMessagePageBefore is then null, and a comparison with null matches no row.
  op.description =
      "One page of the text vantle's messages: the newest `limit` messages, or, with `before`, the newest "
      "`limit` messages older than that one. The page is answered oldest first: its last element is the "
      "newest message.\n\n"
      "`limit` is 50 when absent; a value below 1 counts as 1 and one above 100 as 100. To read further "
      "back, send the `id` of the page's first (oldest) message as `before`; a page shorter than `limit` "
      "means there is nothing older. A `before` that names no message gives an empty page. A `limit` or "
      "`before` that does not parse (not a whole number, not a UUID) is refused with 400.\n\n"
      "There is no HTTP route that sends a message: messages are sent over the WebSocket "
      "(`GET /api/v1/ws/connect`) as a `text` frame, described in the realtime protocol "
      "(docs/realtime.md, \"What the client sends\", `text`). Edits and deletions are also sent as "
      "frames there (`text_edit`, `text_delete`), or with the PATCH and DELETE routes of a message.";
  return op;
}

web::Operation edit_message_doc() {
  // No permission stands in for authorship here: edit_message compares the author with the caller
  // and refuses everyone else with 403.
  return describe("Edit a message (author only)",
                  {{200, "Message updated"}, {403, "Not the message author"}, {404, "Not found"}},
                  {slug(), text_vantle_id(), message_id()});
}

web::Operation delete_message_doc() {
  // 403 is for a caller who is not the author and fails the permission check. A message deleted by
  // someone else after the author was read still gives 204, while one already gone before that
  // gives 404.
  return describe("Delete a message (author or MODERATE_MESSAGES permission)",
                  {{204, "Message deleted"}, {403, "Insufficient permissions"}, {404, "Not found"}},
                  {slug(), text_vantle_id(), message_id()});
}

}  // namespace davrel::channels::text_vantles
