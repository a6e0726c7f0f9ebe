/*
 * Builds the router, document and service that the OpenAPI tests share. Stub handlers are
 * registered together with hand-written operation descriptions, the document is made from the
 * resulting routes, and the documentation routes are then mounted on the same router. The order
 * inside build() matters, because the routes are recorded once before that mounting and once after
 * it. fixture() does this work on first use and keeps the result, while call() sends a single
 * request through a service and waits for the answer.
 */
#include "openapi/fixture.hpp"

#include <boost/asio/io_context.hpp>

#include <stdexcept>

#include "openapi/docs.hpp"
#include "openapi/schema.hpp"
#include "support/run.hpp"
#include "web/reply.hpp"
#include "web/router.hpp"

namespace openapitest {

using boost::asio::awaitable;
using openapi::schema_ref;

namespace {

// Empty, because none of the handlers uses any state; the router still needs a type for it.
struct State {};

// The handlers only need to exist: these tests look at what the router
// records about them.
namespace health {
// The values follow declaration order: status, database, version.
HealthResponse health_check() { return {"ok", "connected", "0.1.0"}; }
}  // namespace health
namespace auth {
web::MessageResponse logout() { return {"Logged out"}; }
}  // namespace auth
namespace social {
web::MessageResponse get_post() { return {"post"}; }
web::MessageResponse update_post() { return {"updated"}; }
web::NoContent delete_post() { return {}; }
}  // namespace social
namespace users {
web::MessageResponse get_profile() { return {"profile"}; }
}  // namespace users
namespace vantles {
web::MessageResponse list_members() { return {"members"}; }
web::MessageResponse create_vantle() { return {"created"}; }
}  // namespace vantles
namespace changelog {
web::MessageResponse list_changelog() { return {"changelog"}; }
}  // namespace changelog

// Answers 401 without running the rest of the chain when the authorization header is missing. The
// header's value is not examined, so any value gets a request through.
web::Middleware require_bearer() {
  // The coroutine takes its arguments by value and captures nothing, so it does not depend on the
  // lambda object or the caller's request after it suspends.
  return [](http::Request req, web::Next next) -> awaitable<http::Response> {
    if (!req.headers.get("authorization")) co_return http::Response::empty(401);
    co_return co_await next(std::move(req));
  };
}

// Without a schema, the response appears in the document with its description alone; the media
// type set here then goes unwritten.
web::ResponseDoc reply(int status, std::string description, std::optional<web::SchemaRef> schema = std::nullopt) {
  return web::ResponseDoc{status, std::move(description), "application/json", std::move(schema)};
}

web::ParameterDoc id_param() { return openapi::path_parameter<davrel::Uuid>("id", "Post ID"); }

web::Operation health_check_doc() {
  web::Operation op;
  op.operation_id = "health_check";
  op.summary = "Health check endpoint";
  op.responses = {reply(200, "Server is healthy", schema_ref<HealthResponse>())};
  return op;
}

web::Operation logout_doc() {
  web::Operation op;
  op.operation_id = "logout";
  // The space after the last hex escape is needed: a hex digit directly behind it would be read as
  // part of the escape.
  op.summary = "Logout \xE2\x80\x94 revoke refresh token (if provided)\nThe body is optional.";
  // The optional record becomes a choice between null and a reference, and the final false keeps
  // the required key out of the body.
  op.request_body = web::RequestBodyDoc{"Optional \xE2\x80\x94 refresh token to revoke", "application/json",
                                        schema_ref<std::optional<RefreshRequest>>(), false};
  op.responses = {reply(200, "Logged out", schema_ref<web::MessageResponse>())};
  return op;
}

web::Operation get_post_doc() {
  web::Operation op;
  op.operation_id = "get_post";
  op.summary = "Get one post";
  op.parameters = {id_param()};
  op.responses = {reply(200, "Post", schema_ref<web::MessageResponse>()), reply(404, "Post not found")};
  return op;
}

web::Operation update_post_doc() {
  web::Operation op;
  op.operation_id = "update_post";
  op.summary = "Edit a post";
  op.description = "Only the author may edit.\n\nThe content is replaced whole.";
  op.parameters = {id_param()};
  // The empty description is left out of the document; the final true writes "required":true.
  op.request_body = web::RequestBodyDoc{"", "application/json", schema_ref<CreatePostRequest>(), true};
  op.responses = {reply(200, "Post updated", schema_ref<web::MessageResponse>()), reply(403, "Not the author"),
                  reply(404, "Post not found")};
  // Gives the operation its security entry. It is set by hand and separately from the group's
  // guard, so the two have to be kept in step.
  op.bearer = true;
  return op;
}

web::Operation delete_post_doc() {
  web::Operation op;
  op.operation_id = "delete_post";
  op.summary = "Delete a post";
  op.parameters = {id_param()};
  op.responses = {reply(204, "Post deleted")};
  op.bearer = true;
  return op;
}

web::Operation get_profile_doc() {
  web::Operation op;
  op.operation_id = "get_profile";
  op.summary = "The caller's profile";
  op.responses = {reply(200, "Profile", schema_ref<ProfileResponse>()), reply(401, "Not authenticated")};
  op.bearer = true;
  return op;
}

web::Operation list_members_doc() {
  web::Operation op;
  op.operation_id = "list_members";
  op.summary = "List the members of a vantle";
  op.parameters = {openapi::path_parameter<std::string>("slug", "Vantle slug")};
  // Appends page and limit behind slug, and the document lists the parameters in that order.
  for (auto& p : openapi::query_parameters<Paging>()) op.parameters.push_back(std::move(p));
  op.responses = {reply(200, "Member list", schema_ref<std::vector<UserResponse>>())};
  op.bearer = true;
  return op;
}

web::Operation create_vantle_doc() {
  web::Operation op;
  op.operation_id = "create_vantle";
  op.summary = "Create a vantle";
  op.request_body = web::RequestBodyDoc{"", "application/json", schema_ref<CreatePostRequest>(), true};
  op.responses = {reply(201, "Vantle created", schema_ref<web::MessageResponse>())};
  op.bearer = true;
  return op;
}

web::Operation list_changelog_doc() {
  web::Operation op;
  op.operation_id = "list_changelog";
  op.summary = "Published changelog entries";
  // The array is described in place, with MessageResponse as its item type.
  op.responses = {reply(200, "Changelog", schema_ref<std::vector<web::MessageResponse>>())};
  return op;
}

Fixture build() {
  web::Router<State> router(State{});
  // Created first but filled last, by mount_docs below. The reference has to stay valid while
  // further groups are added to the router.
  auto& docs = router.group("documentation");
  auto& admin = router.group("administrator");
  admin.guard(require_bearer()).signs_in();
  // The administrators' mount of the public changelog list: served, not
  // documented a second time.
  admin.get("/api/v1/admin/changelog", web::named(changelog::list_changelog, "changelog", "list_changelog"));

  auto& signed_in = router.group("signed-in");
  signed_in.guard(require_bearer()).signs_in();
  signed_in.get("/api/v1/users/me/profile", web::named(users::get_profile, "users", "get_profile"), get_profile_doc())
      // Added patch before delete: the path item still writes delete first.
      .patch("/api/v1/social/posts/{id}", web::named(social::update_post, "social", "update_post"), update_post_doc())
      .delete_("/api/v1/social/posts/{id}", web::named(social::delete_post, "social", "delete_post"), delete_post_doc())
      .get("/api/v1/vantles/{slug}/members", web::named(vantles::list_members, "vantles", "list_members"), list_members_doc())
      .post("/api/v1/vantles", web::named(vantles::create_vantle, "vantles", "create_vantle"), create_vantle_doc());

  // Has no guard. The get on "/api/v1/social/posts/{id}" shares its path with the patch and delete
  // of the signed-in group, and the document joins the three in one path item.
  auto& pub = router.group("public");
  pub.get("/health", web::named(health::health_check, "health", "health_check"), health_check_doc())
      .post("/api/v1/auth/logout", web::named(auth::logout, "auth", "logout"), logout_doc())
      .get("/api/v1/social/posts/{id}", web::named(social::get_post, "social", "get_post"), get_post_doc())
      .get("/api/v1/changelog", web::named(changelog::list_changelog, "changelog", "list_changelog"), list_changelog_doc());

  Fixture f;
  // Taken before the documentation routes are mounted, so the document is built from the
  // application's routes alone.
  f.routes = router.routes();
  f.document = openapi::build_document(f.routes, registrations());
  openapi::mount_docs(docs, f.document);
  // Read again after mounting, so this list also holds the documentation routes. The completeness
  // checks work on this one.
  f.served = router.routes();
  // Must come last: the router is moved from here, and neither it nor its group references may be
  // used afterwards.
  f.service = std::move(router).build(web::Domains{"davrel.example", "chat.example", "davrel.app"});
  return f;
}

}  // namespace

// Nested records need no entry: BadgeResponse and StatusInfo arrive through ProfileResponse.
std::vector<web::SchemaRef> registrations() {
  // Module by module, as the server lists them; MessageResponse comes from
  // several modules and is stored once.
  return {schema_ref<HealthResponse>(),  schema_ref<RefreshRequest>(), schema_ref<web::MessageResponse>(),
          schema_ref<CreatePostRequest>(), schema_ref<web::MessageResponse>(), schema_ref<ProfileResponse>()};
}

// Built on the first call and shared from then on. It is const, so a test that wants a changed
// document copies it.
const Fixture& fixture() {
  static const Fixture f = build();
  return f;
}

// Names the served routes that have no operation: the documentation's own and the administrators'
// changelog. A route added without an operation belongs here too.
std::vector<openapi::RouteKey> undocumented() {
  auto keys = openapi::docs_routes();
  keys.push_back({"GET", "/api/v1/admin/changelog"});
  return keys;
}

// Runs one request to completion on an io_context of its own, so calls share no event loop and the
// caller needs no coroutine.
http::Response call(const http::Service& service, std::string method, std::string target,
                    std::vector<std::pair<std::string, std::string>> headers) {
  http::Request req;
  req.method = std::move(method);
  req.target = std::move(target);
  // Headers are added one by one, in the order given.
  for (auto& [n, v] : headers) req.headers.add(n, v);
  boost::asio::io_context io;
  return davrel::test::block_on(io, service(std::move(req)));
}

}  // namespace openapitest
