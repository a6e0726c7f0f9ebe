/*
 * Turns the wall-post requests into calls on the store and its results into replies. A handler
 * that changes an existing post first runs require_author, so a missing post answers 404 and a
 * stranger 403 before the body is checked or anything is written. The text of a post goes through
 * check_content, which turns a rule's refusal into a 400. The DAVREL_CO_TRY macros end a handler
 * early with the error of the step that failed, so the order of the steps decides which error a
 * caller sees. register_routes puts the writes in the signed-in group and the reads in the public
 * one.
 */
#include "domains/social/posts_routes.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <utility>
#include <vector>

#include "app/groups.hpp"
#include "app/state.hpp"
#include "domains/accounts/caller.hpp"
#include "domains/names/users.hpp"
#include "domains/social/paging.hpp"
#include "domains/social/post_records.hpp"
#include "domains/social/rules.hpp"
#include "domains/social/store.hpp"
#include "error/app_error.hpp"
#include "pg/pool.hpp"
#include "web/extract.hpp"
#include "web/reply.hpp"
#include "web/streamed.hpp"

namespace davrel::social::posts {

using MessageResponse = web::MessageResponse;

using boost::asio::awaitable;

namespace {

// Only the author may change a post: a missing post is 404 whoever asks,
// and 403 only ever concerns a post that exists.
awaitable<AppResult<void>> require_author(const pg::Pool& db, PostId post, UserId caller) {
  // The bound name is still the result: one star reaches the optional, which is empty for a
  // missing post, and two reach the author's id.
  DAVREL_CO_TRY_BIND(author, co_await store::post_author(db, post));
  if (!*author) co_return err(AppError::not_found(rules::kPostNotFoundText));
  if (**author != caller) co_return err(AppError::forbidden(rules::kNotAuthorText));
  co_return AppResult<void>{};
}

// Hides rules::check_content inside this namespace and gives its refusal a status; a success
// carries no value.
AppResult<void> check_content(std::string_view content) {
  if (auto refused = rules::check_content(content)) return err(AppError::bad_request(*refused));
  return {};
}

// POST /api/v1/social/posts
awaitable<AppResult<web::Created<PostResponse>>> create_post(auth::AuthUser caller, pg::Pool db,
                                                             web::Json<CreatePostRequest> body) {
  // Checked before the insert, so refused text costs no statement.
  DAVREL_CO_TRY(check_content(body->content));
  DAVREL_CO_TRY_BIND(created, co_await store::create_post(db, caller.user_id, body->content));
  co_return web::Created{std::move(*created)};
}

// GET /api/v1/social/posts/{id} (public)
awaitable<AppResult<PostResponse>> get_post(pg::Pool db, web::Path<PostId> id) {
  DAVREL_CO_TRY_BIND(post, co_await store::post(db, *id));
  if (!*post) co_return err(AppError::not_found(rules::kPostNotFoundText));
  co_return std::move(**post);
}

// PATCH /api/v1/social/posts/{id}
awaitable<AppResult<PostResponse>> update_post(auth::AuthUser caller, pg::Pool db, web::Path<PostId> id,
                                               web::Json<UpdatePostRequest> body) {
  // Runs before the content check: someone else's overlong edit answers 403, not 400.
  DAVREL_CO_TRY(co_await require_author(db, *id, caller.user_id));
  // Without content the edit still goes through: the statement gets a null, keeps the text and
  // moves updated_at. An empty string counts as given and is refused.
  if (body->content) {
    DAVREL_CO_TRY(check_content(*body->content));
  }
  DAVREL_CO_TRY_BIND(updated, co_await store::update_post(db, *id, body->content));
  co_return std::move(*updated);
}

// DELETE /api/v1/social/posts/{id}
awaitable<AppResult<MessageResponse>> delete_post(auth::AuthUser caller, pg::Pool db, web::Path<PostId> id) {
  DAVREL_CO_TRY(co_await require_author(db, *id, caller.user_id));
  // The number of deleted rows is not looked at, so a post that went away after the author check
  // still answers as deleted.
  DAVREL_CO_TRY(co_await store::delete_post(db, *id));
  co_return MessageResponse{"Post deleted"};
}

// POST /api/v1/social/posts/{id}/pin
awaitable<AppResult<PostResponse>> toggle_post_pin(auth::AuthUser caller, pg::Pool db, web::Path<PostId> id) {
  DAVREL_CO_TRY(co_await require_author(db, *id, caller.user_id));
  // The toggle gives back only the new flag, so the whole post, with its author's name, is read
  // again for the reply.
  DAVREL_CO_TRY(co_await store::toggle_pin(db, *id));
  DAVREL_CO_TRY_BIND(post, co_await store::post(db, *id));
  // Deleted between the toggle and the read.
  if (!*post) co_return err(AppError(pg::Error::make(pg::Error::Kind::no_row, "the post is gone after its pin toggle")));
  co_return std::move(**post);
}

// GET /api/v1/social/{username}/posts (public)
awaitable<AppResult<web::Streamed<PostResponse>>> list_user_posts(pg::Pool db, web::Path<std::string> username,
                                                                  web::Query<PaginationParams> query) {
  // Works out the limit and offset, and whether the page lies beyond what is served, before any
  // statement runs.
  const auto w = paging::kWallPosts.window(query->page, query->limit);
  DAVREL_CO_TRY_BIND(user, co_await names::user_by_name(db, *username));
  if (!*user) co_return err(AppError::not_found(rules::kUserNotFoundText));
  // Comes after the user lookup, so an unknown name is 404 on whatever page; a known one gets an
  // empty list here without the posts being queried.
  if (w.beyond) co_return web::Streamed<PostResponse>{http::Response::json(200, "[]")};
  DAVREL_CO_TRY_BIND(rows, co_await store::posts_by(db, **user, w));
  co_return co_await web::stream_list(std::move(*rows));
}

}  // namespace

// The group has to fit the handler: those taking an auth::AuthUser are registered under signed_in,
// the two that take no caller under pub.
void register_routes(const app::Groups& groups) {
  auto& s = groups.signed_in;
  s.post("/api/v1/social/posts", DAVREL_HANDLER(posts::create_post), create_post_doc());
  s.patch("/api/v1/social/posts/{id}", DAVREL_HANDLER(posts::update_post), update_post_doc());
  s.delete_("/api/v1/social/posts/{id}", DAVREL_HANDLER(posts::delete_post), delete_post_doc());
  s.post("/api/v1/social/posts/{id}/pin", DAVREL_HANDLER(posts::toggle_post_pin), toggle_post_pin_doc());
  auto& p = groups.pub;
  p.get("/api/v1/social/posts/{id}", DAVREL_HANDLER(posts::get_post), get_post_doc());
  p.get("/api/v1/social/{username}/posts", DAVREL_HANDLER(posts::list_user_posts), list_user_posts_doc());
}

}  // namespace davrel::social::posts
