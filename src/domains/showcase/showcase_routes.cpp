/*
 * Serves link previews and lets users list, add, change and delete showcase items. Handlers check
 * the request first, then existence and ownership, and only then fetch or write, so a refused
 * request changes nothing. Refusals travel back as AppError values rather than exceptions.
 * Database work goes through the store functions and page fetching through scrape, which yields
 * empty tags instead of an error when a page cannot be read.
 */
#include "domains/showcase/showcase_routes.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <utility>

#include "app/groups.hpp"
#include "app/state.hpp"
#include "domains/accounts/caller.hpp"
#include "domains/names/users.hpp"
#include "domains/showcase/records.hpp"
#include "domains/showcase/rules.hpp"
#include "domains/showcase/scraper.hpp"
#include "domains/showcase/store.hpp"
#include "error/app_error.hpp"
#include "openapi/schema.hpp"
#include "pg/pool.hpp"
#include "web/extract.hpp"
#include "web/reply.hpp"
#include "web/streamed.hpp"

namespace davrel::showcase {

using boost::asio::awaitable;

namespace {

constexpr std::string_view kItemNotFound = "Showcase item not found";
constexpr std::string_view kNotYours = "Not your showcase item";

// Answered as an internal error, since a missing fetcher is a matter of server setup and not of
// the request.
constexpr std::string_view kNoFetcher = "Link fetcher is not configured";

// `fetcher` is a copy of the state's handle, held for the whole fetch.
awaitable<OgTags> scrape(std::shared_ptr<Fetcher> fetcher, std::string url) {
  co_return co_await scrape_og_tags(*fetcher, std::move(url));
}

// 404 / 403 unless the caller owns the item.
awaitable<AppResult<void>> require_owner(const pg::Pool& db, ShowcaseItemId id, UserId caller) {
  DAVREL_CO_TRY_BIND(owner, co_await store::owner(db, id));
  // The outer value is the query's result and the inner one the owner; an empty inner value means
  // no such item. It must be tested before the comparison below dereferences it.
  if (!*owner) co_return err(AppError::not_found(kItemNotFound));
  if (**owner != caller) co_return err(AppError::forbidden(kNotYours));
  co_return AppResult<void>{};
}

// POST /api/v1/social/link-preview
awaitable<AppResult<LinkPreviewResponse>> link_preview(auth::AuthUser, std::shared_ptr<Fetcher> fetcher,
                                                      web::Json<LinkPreviewRequest> body) {
  const std::string& url = body->url;
  if (url.empty()) co_return err(AppError::bad_request("URL cannot be empty"));
  if (!url.starts_with("http://") && !url.starts_with("https://"))
    co_return err(AppError::bad_request("URL must start with http:// or https://"));
  // Tested after the address, so a malformed request gets its 400 even when no fetcher is
  // configured.
  if (!fetcher) co_return err(AppError::internal(kNoFetcher));
  // A failed fetch is not an error here: the tags come back empty and so do the three fields of
  // the answer.
  auto tags = co_await scrape(std::move(fetcher), url);
  co_return LinkPreviewResponse{
      .title = std::move(tags.title), .description = std::move(tags.description), .image_url = std::move(tags.image)};
}

// GET /api/v1/social/{username}/showcase (public)
awaitable<AppResult<web::Streamed<ShowcaseItemResponse>>> list_showcase(pg::Pool db, web::Path<std::string> username) {
  // The name is resolved first, so an unknown user gives 404 rather than a list without items.
  DAVREL_CO_TRY_BIND(user, co_await names::user_by_name(db, *username));
  if (!*user) co_return err(AppError::not_found("User not found"));
  DAVREL_CO_TRY_BIND(rows, co_await store::list(db, **user));
  co_return co_await web::stream_list(std::move(*rows));
}

// POST /api/v1/social/showcase
awaitable<AppResult<web::Created<ShowcaseItemResponse>>> create_showcase_item(auth::AuthUser caller, pg::Pool db,
                                                                              std::shared_ptr<Fetcher> fetcher,
                                                                              web::Json<CreateShowcaseItemRequest> body) {
  auto& req = *body;
  if (req.item_type != "post" && req.item_type != "media" && req.item_type != "link")
    co_return err(AppError::bad_request("item_type must be 'post', 'media', or 'link'"));
  // The length checks need no database and therefore come before the first query.
  if (auto refused = rules::check_create(req)) co_return err(AppError::bad_request(*refused));
  // Checked again under the user's lock before the insert; this early answer
  // spares the post checks and the fetch.
  DAVREL_CO_TRY_BIND(n, co_await store::count(db, caller.user_id));
  // The comparison includes equality, because a showcase already holding kMaxItems has no room for
  // one more.
  if (*n >= store::kMaxItems) co_return err(AppError::bad_request(store::kTooManyText));

  if (req.item_type == "post" && !req.post_id) co_return err(AppError::bad_request("post_id required for type 'post'"));
  // A showcase shows only the owner's own posts, whatever the item's type.
  if (req.post_id) {
    // Three outcomes are told apart: a failed query ends the handler with its error, an empty
    // author means there is no such post, and another author means the post is not the caller's.
    DAVREL_CO_TRY_BIND(author, co_await store::post_author(db, *req.post_id));
    if (!*author) co_return err(AppError::not_found("Post not found"));
    if (**author != caller.user_id) co_return err(AppError::forbidden("Post does not belong to you"));
  }

  // Stays empty for posts, for media and for a link without link_url; insert then receives no
  // title, description or image.
  OgTags link;
  if (req.item_type == "link" && req.link_url) {
    // Only this branch needs the fetcher, so posts and media can be added without one.
    if (!fetcher) co_return err(AppError::internal(kNoFetcher));
    // The fetch ends before insert is called, so the user's lock is not held while a foreign
    // server takes its time. A page that yields nothing does not stop the insert.
    link = co_await scrape(std::move(fetcher), *req.link_url);
  }

  DAVREL_CO_TRY_BIND(row, co_await store::insert(db, caller.user_id, req, link));
  co_return web::Created{std::move(*row)};
}

// PATCH /api/v1/social/showcase/{id}
awaitable<AppResult<ShowcaseItemResponse>> update_showcase_item(auth::AuthUser caller, pg::Pool db,
                                                                web::Path<ShowcaseItemId> id,
                                                                web::Json<UpdateShowcaseItemRequest> body) {
  // An overlong field gives 400 before the item is looked up, whoever owns it.
  if (auto refused = rules::check_update(*body)) co_return err(AppError::bad_request(*refused));
  // Must come before the update, which is given only the item's id and not the caller.
  DAVREL_CO_TRY(co_await require_owner(db, *id, caller.user_id));
  DAVREL_CO_TRY(co_await store::update(db, *id, *body));
  // Read again after the update, so the answer carries the stored values, including fields the
  // request left unchanged.
  DAVREL_CO_TRY_BIND(row, co_await store::item(db, *id));
  co_return std::move(*row);
}

// DELETE /api/v1/social/showcase/{id}
awaitable<AppResult<web::NoContent>> delete_showcase_item(auth::AuthUser caller, pg::Pool db,
                                                          web::Path<ShowcaseItemId> id) {
  // As with the update, remove is not told who is calling, so this check is what keeps other
  // users' items from being deleted.
  DAVREL_CO_TRY(co_await require_owner(db, *id, caller.user_id));
  DAVREL_CO_TRY(co_await store::remove(db, *id));
  co_return web::NoContent{};
}

}  // namespace

// The four handlers that take an AuthUser go to the signed-in group. The list takes no caller and
// goes to the public one; moving a route between groups has to go with its handler's parameters.
void register_routes(const app::Groups& groups) {
  auto& s = groups.signed_in;
  s.post("/api/v1/social/link-preview", DAVREL_HANDLER(showcase::link_preview), link_preview_doc());
  s.post("/api/v1/social/showcase", DAVREL_HANDLER(showcase::create_showcase_item), create_showcase_item_doc());
  s.patch("/api/v1/social/showcase/{id}", DAVREL_HANDLER(showcase::update_showcase_item), update_showcase_item_doc());
  s.delete_("/api/v1/social/showcase/{id}", DAVREL_HANDLER(showcase::delete_showcase_item),
            delete_showcase_item_doc());
  groups.pub.get("/api/v1/social/{username}/showcase", DAVREL_HANDLER(showcase::list_showcase), list_showcase_doc());
}

// Holds the five records of records.hpp and the shared MessageResponse.
std::vector<web::SchemaRef> schemas() {
  return {openapi::schema_ref<web::MessageResponse>(), openapi::schema_ref<LinkPreviewRequest>(),
          openapi::schema_ref<LinkPreviewResponse>(),  openapi::schema_ref<ShowcaseItemResponse>(),
          openapi::schema_ref<CreateShowcaseItemRequest>(), openapi::schema_ref<UpdateShowcaseItemRequest>()};
}

}  // namespace davrel::showcase
