#include "domains/social/posts_routes.hpp"

#include <utility>

#include "domains/names/users.hpp"
#include "domains/social/paging.hpp"
#include "domains/social/rules.hpp"
#include "domains/social/store.hpp"

namespace davrel::social::posts {

using boost::asio::awaitable;

namespace {

// Only the author may change a post: a missing post is 404 whoever asks,
// and 403 only ever concerns a post that exists.
awaitable<AppResult<void>> require_author(const pg::Pool& db, PostId post, UserId caller) {
  auto author = co_await store::post_author(db, post);
  if (!author) co_return err(std::move(author).error());
  if (!*author) co_return err(AppError::not_found(std::string(rules::kPostNotFoundText)));
  if (**author != caller) co_return err(AppError::forbidden(std::string(rules::kNotAuthorText)));
  co_return AppResult<void>{};
}

AppResult<void> check_content(std::string_view content) {
  if (auto refused = rules::check_content(content)) return err(AppError::bad_request(std::string(*refused)));
  return {};
}

}  // namespace

awaitable<AppResult<web::Created<PostResponse>>> create_post(auth::AuthUser caller, pg::Pool db,
                                                             web::Json<CreatePostRequest> body) {
  if (auto ok = check_content(body->content); !ok) co_return err(std::move(ok).error());
  auto created = co_await store::create_post(db, caller.user_id, body->content);
  if (!created) co_return err(std::move(created).error());
  co_return web::Created{std::move(*created)};
}

awaitable<AppResult<PostResponse>> get_post(pg::Pool db, web::Path<PostId> id) {
  auto post = co_await store::post(db, *id);
  if (!post) co_return err(std::move(post).error());
  if (!*post) co_return err(AppError::not_found(std::string(rules::kPostNotFoundText)));
  co_return std::move(**post);
}

awaitable<AppResult<PostResponse>> update_post(auth::AuthUser caller, pg::Pool db, web::Path<PostId> id,
                                               web::Json<UpdatePostRequest> body) {
  if (auto ok = co_await require_author(db, *id, caller.user_id); !ok) co_return err(std::move(ok).error());
  if (body->content) {
    if (auto ok = check_content(*body->content); !ok) co_return err(std::move(ok).error());
  }
  auto updated = co_await store::update_post(db, *id, body->content);
  if (!updated) co_return err(std::move(updated).error());
  co_return std::move(*updated);
}

awaitable<AppResult<MessageResponse>> delete_post(auth::AuthUser caller, pg::Pool db, web::Path<PostId> id) {
  if (auto ok = co_await require_author(db, *id, caller.user_id); !ok) co_return err(std::move(ok).error());
  if (auto r = co_await store::delete_post(db, *id); !r) co_return err(std::move(r).error());
  co_return MessageResponse{"Post deleted"};
}

awaitable<AppResult<PostResponse>> toggle_post_pin(auth::AuthUser caller, pg::Pool db, web::Path<PostId> id) {
  if (auto ok = co_await require_author(db, *id, caller.user_id); !ok) co_return err(std::move(ok).error());
  if (auto r = co_await store::toggle_pin(db, *id); !r) co_return err(std::move(r).error());
  auto post = co_await store::post(db, *id);
  if (!post) co_return err(std::move(post).error());
  // Deleted between the toggle and the read.
  if (!*post) co_return err(AppError(pg::Error::make(pg::Error::Kind::no_row, "the post is gone after its pin toggle")));
  co_return std::move(**post);
}

awaitable<AppResult<std::vector<PostResponse>>> list_user_posts(pg::Pool db, web::Path<std::string> username,
                                                                web::Query<PaginationParams> query) {
  const auto w = paging::kWallPosts.window(query->page, query->limit);
  auto user = co_await names::user_by_name(db, *username);
  if (!user) co_return err(std::move(user).error());
  if (!*user) co_return err(AppError::not_found(std::string(rules::kUserNotFoundText)));
  if (w.beyond) co_return std::vector<PostResponse>{};
  auto rows = co_await store::posts_by(db, **user, w);
  if (!rows) co_return err(std::move(rows).error());
  co_return std::move(*rows);
}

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
