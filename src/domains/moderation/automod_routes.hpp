#pragma once
// Automod rule records, platform-wide (platform administrators) and per
// vantle (the vantle's administrators). Stored and listed only: nothing
// evaluates a rule.
#include "app/groups_fwd.hpp"
#include "web/operation.hpp"

namespace davrel::moderation::automod {

web::Operation admin_list_rules_doc();
web::Operation admin_create_rule_doc();
web::Operation admin_update_rule_doc();
web::Operation admin_delete_rule_doc();
web::Operation vantle_list_rules_doc();
web::Operation vantle_create_rule_doc();
web::Operation vantle_update_rule_doc();
web::Operation vantle_delete_rule_doc();

void register_routes(const app::Groups& groups);

}  // namespace davrel::moderation::automod
