#pragma once
// A vantle's storage: its statistics and a member's contribution to its
// pool. Documented under the vantle routes' tag.
#include "app/groups_fwd.hpp"
#include "web/operation.hpp"

namespace davrel::storage {

web::Operation get_storage_stats_doc();
web::Operation contribute_storage_doc();

void register_routes(const app::Groups& groups);

}  // namespace davrel::storage
