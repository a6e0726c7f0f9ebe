#pragma once
// A vantle's bans: list, ban (which also takes the user out of the vantle
// and tells their open connections), and lift.
#include "app/groups_fwd.hpp"
#include "web/operation.hpp"

namespace davrel::bans {

web::Operation list_bans_doc();
web::Operation ban_user_doc();
web::Operation unban_user_doc();

void register_routes(const app::Groups& groups);

}  // namespace davrel::bans
