#pragma once
// Text vantles: listing, creating, updating and deleting a vantle's text
// channels. The module's message routes are in messages_routes.hpp; this
// module registers all of them under one tag.
#include "app/groups_fwd.hpp"
#include "web/operation.hpp"

namespace davrel::channels::text_vantles {

web::Operation list_text_vantles_doc();
web::Operation create_text_vantle_doc();
web::Operation update_text_vantle_doc();
web::Operation delete_text_vantle_doc();

// The seven routes of the module: channels and their messages.
void register_routes(const app::Groups& groups);

}  // namespace davrel::channels::text_vantles
