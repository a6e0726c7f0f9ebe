#pragma once
// Wall posts: written, edited, pinned and deleted by their author; read by
// anyone, one at a time or a user's whole wall, pinned posts first.
#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

#include "app/groups.hpp"
#include "app/state.hpp"
#include "domains/accounts/caller.hpp"
#include "domains/social/post_records.hpp"
#include "error/app_error.hpp"
#include "pg/pool.hpp"
#include "web/extract.hpp"
#include "web/operation.hpp"
#include "web/reply.hpp"

namespace davrel::social::posts {

using MessageResponse = web::MessageResponse;

// POST /api/v1/social/posts
boost::asio::awaitable<AppResult<web::Created<PostResponse>>> create_post(auth::AuthUser caller, pg::Pool db,
                                                                          web::Json<CreatePostRequest> body);
// GET /api/v1/social/posts/{id} (public)
boost::asio::awaitable<AppResult<PostResponse>> get_post(pg::Pool db, web::Path<PostId> id);
// PATCH /api/v1/social/posts/{id}
boost::asio::awaitable<AppResult<PostResponse>> update_post(auth::AuthUser caller, pg::Pool db, web::Path<PostId> id,
                                                            web::Json<UpdatePostRequest> body);
// DELETE /api/v1/social/posts/{id}
boost::asio::awaitable<AppResult<MessageResponse>> delete_post(auth::AuthUser caller, pg::Pool db,
                                                               web::Path<PostId> id);
// POST /api/v1/social/posts/{id}/pin
boost::asio::awaitable<AppResult<PostResponse>> toggle_post_pin(auth::AuthUser caller, pg::Pool db,
                                                                web::Path<PostId> id);
// GET /api/v1/social/{username}/posts (public)
boost::asio::awaitable<AppResult<std::vector<PostResponse>>> list_user_posts(pg::Pool db,
                                                                             web::Path<std::string> username,
                                                                             web::Query<PaginationParams> query);

web::Operation create_post_doc();
web::Operation get_post_doc();
web::Operation update_post_doc();
web::Operation delete_post_doc();
web::Operation toggle_post_pin_doc();
web::Operation list_user_posts_doc();

void register_routes(const app::Groups& groups);

}  // namespace davrel::social::posts
