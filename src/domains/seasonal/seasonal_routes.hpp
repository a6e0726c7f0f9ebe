#pragma once
// The seasonal element catalogue, the egg schedule (administrators) and
// the public feed of the eggs active now.
#include "app/groups_fwd.hpp"
#include "web/operation.hpp"

namespace davrel::seasonal {

web::Operation list_elements_doc();
web::Operation create_element_doc();
web::Operation list_eggs_doc();
web::Operation create_egg_doc();
web::Operation update_egg_doc();
web::Operation delete_egg_doc();
web::Operation get_active_eggs_doc();

void register_routes(const app::Groups& groups);

}  // namespace davrel::seasonal
