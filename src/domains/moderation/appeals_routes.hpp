#pragma once
// Appeals: a user appeals, once, an action recorded on a report against
// them; platform administrators list the appeals and decide each pending
// one once (a record only: nothing is lifted or undone).
#include "app/groups_fwd.hpp"
#include "web/operation.hpp"

namespace davrel::moderation::appeals {

web::Operation create_appeal_doc();
web::Operation my_appeals_doc();
web::Operation admin_list_appeals_doc();
web::Operation admin_review_appeal_doc();

void register_routes(const app::Groups& groups);

}  // namespace davrel::moderation::appeals
