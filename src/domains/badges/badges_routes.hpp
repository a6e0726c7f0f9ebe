#pragma once
// Badges: vantle owners define custom badges, members holding MANAGE_ROLES
// award and revoke them, and anyone lists a user's badges.
#include <vector>

#include "app/groups_fwd.hpp"
#include "web/operation.hpp"

namespace davrel::badges {

web::Operation create_badge_doc();
web::Operation list_user_badges_doc();
web::Operation list_vantle_badges_doc();
web::Operation award_badge_doc();
web::Operation revoke_badge_doc();

void register_routes(const app::Groups& groups);
std::vector<web::SchemaRef> schemas();

}  // namespace davrel::badges
