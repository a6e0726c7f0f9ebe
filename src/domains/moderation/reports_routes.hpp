#pragma once
// Reports: filing and the reporter's own views, the review lists of
// platform administrators and vantle moderators, and the actions they
// record on reports (records only: nobody is warned, muted or banned here).
#include <vector>

#include "app/groups_fwd.hpp"
#include "web/operation.hpp"

namespace davrel::moderation::reports {

web::Operation create_report_doc();
web::Operation my_reports_doc();
web::Operation my_moderation_doc();
web::Operation admin_list_reports_doc();
web::Operation vantle_list_reports_doc();
web::Operation admin_take_action_doc();
web::Operation vantle_take_action_doc();

std::vector<web::SchemaRef> schemas();
void register_routes(const app::Groups& groups);

}  // namespace davrel::moderation::reports
