#pragma once
// The public hub: any name of the global namespace (a user name or a
// vantle slug, compared in lower case) resolves to a user card or a vantle
// card. Presence is not live here: users show as offline and online counts
// as 0; clients overlay their own realtime view.
#include <string>
#include <string_view>

#include "app/groups_fwd.hpp"
#include "web/operation.hpp"

namespace davrel::hub {

// Full Unicode default lower-casing (ICU, root locale), as names are
// stored in the namespace.
std::string lower_case(std::string_view name);

web::Operation get_hub_doc();
// `HubResponse` (a oneOf of the two cards) and the six records it names.
web::SchemaRef hub_response_schema();

void register_routes(const app::Groups& groups);

}  // namespace davrel::hub
