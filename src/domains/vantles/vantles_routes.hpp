#pragma once
// Communities: creating, discovering, reading, updating and deleting
// vantles, joining and leaving them, and moderating their members.
#include "app/groups_fwd.hpp"
#include "web/operation.hpp"

namespace davrel::vantles {

web::Operation create_vantle_doc();
web::Operation list_my_vantles_doc();
web::Operation discover_vantles_doc();
web::Operation get_vantle_doc();
web::Operation update_vantle_doc();
web::Operation delete_vantle_doc();
web::Operation join_vantle_doc();
web::Operation leave_vantle_doc();
web::Operation list_members_doc();
web::Operation kick_member_doc();
web::Operation mute_member_doc();
web::Operation unmute_member_doc();

void register_routes(const app::Groups& groups);

}  // namespace davrel::vantles
