#pragma once
// Wall posts: written, edited, pinned and deleted by their author; read by
// anyone, one at a time or a user's whole wall, pinned posts first.
#include "app/groups_fwd.hpp"
#include "web/operation.hpp"

namespace davrel::social::posts {

web::Operation create_post_doc();
web::Operation get_post_doc();
web::Operation update_post_doc();
web::Operation delete_post_doc();
web::Operation toggle_post_pin_doc();
web::Operation list_user_posts_doc();

void register_routes(const app::Groups& groups);

}  // namespace davrel::social::posts
