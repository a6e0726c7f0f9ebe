#pragma once
// The public changelog and its administration.
#include "app/groups_fwd.hpp"
#include "web/operation.hpp"

namespace davrel::changelog {

web::Operation list_changelog_doc();
web::Operation admin_create_changelog_doc();
web::Operation admin_update_changelog_doc();
web::Operation admin_delete_changelog_doc();

void register_routes(const app::Groups& groups);

}  // namespace davrel::changelog
