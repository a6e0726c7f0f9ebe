#pragma once
// A vantle's sections, the ordered headings its channels are grouped under
// (the channels refer to them by id): list, create, update, delete.
#include "app/groups_fwd.hpp"
#include "web/operation.hpp"

namespace davrel::sections {

web::Operation list_sections_doc();
web::Operation create_section_doc();
web::Operation update_section_doc();
web::Operation delete_section_doc();

void register_routes(const app::Groups& groups);

}  // namespace davrel::sections
