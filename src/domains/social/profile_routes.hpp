#pragma once
// A user's social page: its settings and status text (written by the user)
// and the public profile that gathers the card, settings, badges, vantles,
// showcase, latest wall posts and status in one reply.
#include "app/groups_fwd.hpp"
#include "web/operation.hpp"

namespace davrel::social::profile {

web::Operation update_social_settings_doc();
web::Operation update_status_doc();
web::Operation get_social_profile_doc();

void register_routes(const app::Groups& groups);

}  // namespace davrel::social::profile
