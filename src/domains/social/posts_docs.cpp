// What the post routes' descriptions add to what their types say.
#include "domains/social/posts_routes.hpp"
#include "openapi/describe.hpp"

namespace davrel::social::posts {

using openapi::describe;
using openapi::param;

namespace {
// Shared by the four descriptions of routes that address one post, so the parameter reads the same
// in each.
web::ParameterDoc post_id() { return param("id", "Post ID"); }
}  // namespace

// There is no id parameter, since the post does not exist before the call.
web::Operation create_post_doc() {
  return describe("Create a social post", {{201, "Post created"}, {400, "Invalid content"}, {401, "Unauthorized"}});
}

// A public route, hence no 401 among the replies.
web::Operation get_post_doc() {
  return describe("Get a single post by ID (public)", {{200, "Post"}, {404, "Post not found"}}, {post_id()});
}

// Lists the most replies of the group: editing can fail on the text, the sign-in, the authorship
// or the post itself.
web::Operation update_post_doc() {
  return describe("Edit a post (auth, author only)",
                  {{200, "Updated post"},
                   {400, "Invalid content"},
                   {401, "Unauthorized"},
                   {403, "Not the author"},
                   {404, "Post not found"}},
                  {post_id()});
}

// Success is described as 200, not as an empty 204.
web::Operation delete_post_doc() {
  return describe("Delete a post (auth, author only)",
                  {{200, "Post deleted"}, {401, "Unauthorized"}, {403, "Not the author"}, {404, "Post not found"}},
                  {post_id()});
}

// No 400 is listed, as a toggle brings no content that could be invalid.
web::Operation toggle_post_pin_doc() {
  return describe("Toggle pin on a post (auth, author only)",
                  {{200, "Pin toggled"}, {401, "Unauthorized"}, {403, "Not the author"}, {404, "Post not found"}},
                  {post_id()});
}

// Addressed by username rather than by id, so post_id() does not fit. The texts for `page` and
// `limit` are kept in PaginationParams::json_field_docs and are not repeated here.
web::Operation list_user_posts_doc() {
  return describe("List posts for a user (public, newest first, pinned at top)",
                  {{200, "Post list"}, {404, "User not found"}}, {param("username", "Author username")});
}

}  // namespace davrel::social::posts
