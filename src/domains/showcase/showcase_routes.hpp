#pragma once
// Link previews and the showcase: a user's pinned posts, media and
// previewed links, at most 20, shown on their public page.
#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

#include "app/groups.hpp"
#include "app/state.hpp"
#include "domains/accounts/caller.hpp"
#include "domains/showcase/records.hpp"
#include "error/app_error.hpp"
#include "pg/pool.hpp"
#include "web/extract.hpp"
#include "web/operation.hpp"
#include "web/reply.hpp"

namespace davrel::showcase {

// POST /api/v1/social/link-preview
boost::asio::awaitable<AppResult<LinkPreviewResponse>> link_preview(davrel::auth::AuthUser caller,
                                                                    std::shared_ptr<Fetcher> fetcher,
                                                                    web::Json<LinkPreviewRequest> body);
// GET /api/v1/social/{username}/showcase (public)
boost::asio::awaitable<AppResult<std::vector<ShowcaseItemResponse>>> list_showcase(pg::Pool db,
                                                                                   web::Path<std::string> username);
// POST /api/v1/social/showcase
boost::asio::awaitable<AppResult<web::Created<ShowcaseItemResponse>>> create_showcase_item(
    davrel::auth::AuthUser caller, pg::Pool db, std::shared_ptr<Fetcher> fetcher,
    web::Json<CreateShowcaseItemRequest> body);
// PATCH /api/v1/social/showcase/{id}
boost::asio::awaitable<AppResult<ShowcaseItemResponse>> update_showcase_item(davrel::auth::AuthUser caller, pg::Pool db,
                                                                             web::Path<ShowcaseItemId> id,
                                                                             web::Json<UpdateShowcaseItemRequest> body);
// DELETE /api/v1/social/showcase/{id}
boost::asio::awaitable<AppResult<web::NoContent>> delete_showcase_item(davrel::auth::AuthUser caller, pg::Pool db,
                                                                       web::Path<ShowcaseItemId> id);

web::Operation link_preview_doc();
web::Operation list_showcase_doc();
web::Operation create_showcase_item_doc();
web::Operation update_showcase_item_doc();
web::Operation delete_showcase_item_doc();

// Registers the routes; the link fetcher takes its settings from the
// environment (LINK_PREVIEW_ALLOW_NETWORKS) at this point.
void register_routes(const app::Groups& groups);
// The module's records for the document.
std::vector<web::SchemaRef> schemas();

}  // namespace davrel::showcase
