#pragma once
// A vantle's invite codes (list, create, delete) and joining by code, which
// admits to private vantles as well.
#include "app/groups_fwd.hpp"
#include "web/operation.hpp"

namespace davrel::invites {

web::Operation list_invites_doc();
web::Operation create_invite_doc();
web::Operation delete_invite_doc();
web::Operation accept_invite_doc();

void register_routes(const app::Groups& groups);

}  // namespace davrel::invites
