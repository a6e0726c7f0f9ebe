#pragma once
// A text vantle's messages over HTTP: the paged history, and edits and
// deletions with the same live notices the realtime gateway sends. Part of
// the text vantle module (registered by text_routes.cpp).
#include "app/groups_fwd.hpp"
#include "web/operation.hpp"

namespace davrel::channels::text_vantles {

web::Operation get_messages_doc();
web::Operation edit_message_doc();
web::Operation delete_message_doc();

// The history, edit and delete routes, into the module's groups.
void register_message_routes(const app::Groups& groups);

}  // namespace davrel::channels::text_vantles
