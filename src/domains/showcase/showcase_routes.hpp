#pragma once
// Link previews and the showcase: a user's pinned posts, media and
// previewed links, at most 20, shown on their public page.
#include <vector>

#include "app/groups_fwd.hpp"
#include "web/operation.hpp"

namespace davrel::showcase {

web::Operation link_preview_doc();
web::Operation list_showcase_doc();
web::Operation create_showcase_item_doc();
web::Operation update_showcase_item_doc();
web::Operation delete_showcase_item_doc();

// Registers the routes; their handlers take the link fetcher from the
// application state.
void register_routes(const app::Groups& groups);
// The module's records for the document.
std::vector<web::SchemaRef> schemas();

}  // namespace davrel::showcase
