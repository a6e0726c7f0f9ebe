/*
 * Builds the service that the web tests send requests to, along with the guards, the handlers and
 * the helpers that make a request and run it. A request passes the guards of its route's group,
 * has its inputs decoded into the handler's parameters, and reaches a handler that echoes them
 * back. Every handler also raises one shared counter, by which tests can tell that a request was
 * stopped before it got that far.
 */
#include "web/harness.hpp"

#include <boost/asio/detached.hpp>

#include <stdexcept>

#include "support/run.hpp"

namespace webtest {

using web::Json;
using web::Path;
using web::Query;

// The text after "Bearer " becomes the caller's name: "Bearer alice" gives "alice", the prefix
// being seven characters long. The Caller is put into the request's extensions before the request
// moves on, where require_root and handlers with a Caller parameter find it.
web::Middleware require_caller() {
  return [](http::Request req, web::Next next) -> awaitable<http::Response> {
    auto auth = req.headers.get("authorization");
    if (!auth || !auth->starts_with("Bearer "))
      co_return AppError::unauthorized("Missing authorization").into_response();
    req.extensions.insert(Caller{std::string(auth->substr(7))});
    co_return co_await next(std::move(req));
  };
}

// Works only behind require_caller, which stores the Caller read here. Without one the answer is
// 401; a caller with any name but "root" gets 403.
web::Middleware require_root() {
  return [](http::Request req, web::Next next) -> awaitable<http::Response> {
    const Caller* c = req.extensions.get<Caller>();
    if (!c) co_return AppError::unauthorized("Not authenticated").into_response();
    if (c->name != "root") co_return AppError::forbidden("Platform admin access required").into_response();
    co_return co_await next(std::move(req));
  };
}

// Returns a reference, so handlers raise the same number that tests read. It is never reset, and
// tests compare two readings.
int& handler_runs() {
  static int n = 0;
  return n;
}

namespace {

// Counts the run and builds the answer. The delete handlers call it for the count alone and drop
// its result; handlers that return something else raise the counter themselves.
Echo echo(std::string handler, std::string arg = {}) {
  ++handler_runs();
  return Echo{std::move(handler), std::move(arg)};
}

namespace vantles {
awaitable<AppResult<Echo>> discover_vantles() { co_return echo("discover_vantles"); }
awaitable<AppResult<Echo>> get_vantle(Caller c, Path<std::string> slug) { co_return echo("get_vantle", *slug); }
awaitable<AppResult<Echo>> update_vantle(Caller c, Path<std::string> slug, Json<UpdateRequest> body) {
  co_return echo("update_vantle", *slug + "|" + body->name);
}
awaitable<AppResult<web::NoContent>> delete_vantle(Caller, Path<std::string>) {
  echo("delete_vantle");
  co_return web::NoContent{};
}
awaitable<AppResult<Echo>> join_vantle(Caller c, Path<std::string> slug) { co_return echo("join_vantle", *slug); }
awaitable<AppResult<Echo>> list_members(Caller c, Path<std::string> slug, Query<Paging> q) {
  // Without a limit in the query the answer shows 50; a limit that is not a number is refused
  // before the handler is entered.
  co_return echo("list_members", *slug + "|" + std::to_string(q->limit.value_or(50)));
}
// The tuple's types follow the placeholders of the route in order: slug, then user_id. Only the
// second has to be a UUID.
awaitable<AppResult<Echo>> kick_member(Caller c, Path<std::tuple<std::string, Uuid>> p) {
  auto& [slug, user] = *p;
  co_return echo("kick_member", slug + "|" + user.to_string());
}
// Declares its inputs in the reverse of the order they are decoded in.
awaitable<AppResult<Echo>> mute_member(Json<UpdateRequest> body, Query<Paging> q, Path<std::tuple<std::string, Uuid>> p,
                                       Caller c) {
  co_return echo("mute_member", body->name);
}
}  // namespace vantles

namespace social {
// For "/api/v1/social/posts/posts" both this route and list_user_posts fit by shape. This one is
// chosen, and the second "posts" is refused as a UUID.
awaitable<AppResult<Echo>> get_post(Path<Uuid> id) { co_return echo("get_post", id->to_string()); }
awaitable<AppResult<Echo>> update_post(Caller, Path<Uuid> id, Json<UpdateRequest> body) {
  co_return echo("update_post", id->to_string());
}
awaitable<AppResult<web::NoContent>> delete_post(Caller, Path<Uuid>) {
  echo("delete_post");
  co_return web::NoContent{};
}
awaitable<AppResult<Echo>> list_user_posts(Path<std::string> username) {
  co_return echo("list_user_posts", *username);
}
}  // namespace social

namespace admin {
awaitable<AppResult<Echo>> get_user(Caller c, Path<Uuid> id) { co_return echo("get_user", c.name); }
}  // namespace admin

namespace changelog {
awaitable<AppResult<Echo>> list_changelog(Pool) { co_return echo("list_changelog"); }
}  // namespace changelog

namespace misc {
awaitable<http::Response> health_check() {
  ++handler_runs();
  auto r = http::Response::json(200, R"({"status":"ok"})");
  // A vary value of the handler's own, which lets tests check that the cross-origin one is added
  // after it and does not replace it.
  r.headers.add("vary", "accept-encoding");
  co_return r;
}
awaitable<AppResult<Echo>> boom(Caller) {
  ++handler_runs();
  // The text stands for an internal cause: it must not show up in the body sent to the client.
  co_return davrel::err(AppError::internal("Valkey GET error: connection reset"));
}
awaitable<AppResult<Echo>> missing(Caller) {
  ++handler_runs();
  co_return davrel::err(AppError::not_found("Vantle not found"));
}
awaitable<AppResult<web::Created<Echo>>> create(Caller c) { co_return web::Created{echo("create", c.name)}; }
awaitable<AppResult<web::MessageResponse>> message(Caller) {
  ++handler_runs();
  co_return web::MessageResponse{"Left vantle"};
}
// The refusal in outcome may be read only when there is no body, so the first return has to come
// before it.
awaitable<AppResult<Echo>> logout(const http::Headers& headers, web::OptionalJson<UpdateRequest> body) {
  if (body.has_value()) co_return echo("logout", "body:" + body.get()->name);
  co_return echo("logout", "none:" + std::to_string(body.outcome.error().status));
}
// Takes the state by reference and by copy, one part of it by type, and the raw request, so that a
// single route covers these ways of asking for them.
awaitable<AppResult<Echo>> state_parts(const TestState& whole, TestState copy, Pool pool, const http::Request& req) {
  co_return echo("state_parts", whole.name + "|" + copy.name + "|" + std::to_string(pool.id) + "|" +
                                    std::string(req.headers.get("x-probe").value_or("")));
}
awaitable<Echo> docs_file(const http::Request& req) {
  // "/api/docs/" has no placeholder and leaves path_params empty, so the check comes before the
  // first element is read. On "/api/docs/{*file}" that element holds the rest of the path.
  co_return echo("docs_file", req.path_params.empty() ? "" : req.path_params[0].second);
}
// Takes the caller but is mounted without the guard that attaches one.
awaitable<AppResult<Echo>> needs_caller(Caller c) { co_return echo("needs_caller", c.name); }
}  // namespace misc

}  // namespace

http::Service make_test_service() {
  web::Router<TestState> router(TestState{});
  auto& docs = router.group("documentation");
  docs.get("/api/docs/", DAVREL_HANDLER(misc::docs_file)).get("/api/docs/{*file}", DAVREL_HANDLER(misc::docs_file));
  auto& admin = router.group("administrator");
  // Guards run in the order they are added. Swapped, require_root would find no Caller and answer
  // 401 even to root.
  admin.guard(require_caller()).guard(require_root());
  admin.get("/api/v1/admin/users/{id}", DAVREL_HANDLER(admin::get_user));
  admin.get("/api/v1/admin/changelog", DAVREL_HANDLER(changelog::list_changelog));

  auto& signed_in = router.group("signed-in");
  signed_in.guard(require_caller());
  // The invites route at the end of this chain reuses join_vantle and declares its code as a
  // secret. That declaration hides the code in log lines, also for targets that only resemble the
  // route.
  signed_in.get("/api/v1/vantles/{slug}", DAVREL_HANDLER(vantles::get_vantle))
      .patch("/api/v1/vantles/{slug}", DAVREL_HANDLER(vantles::update_vantle))
      .delete_("/api/v1/vantles/{slug}", DAVREL_HANDLER(vantles::delete_vantle))
      .post("/api/v1/vantles/{slug}/join", DAVREL_HANDLER(vantles::join_vantle))
      .get("/api/v1/vantles/{slug}/members", DAVREL_HANDLER(vantles::list_members))
      .post("/api/v1/vantles/{slug}/kick/{user_id}", DAVREL_HANDLER(vantles::kick_member))
      .post("/api/v1/vantles/{slug}/mute/{user_id}", DAVREL_HANDLER(vantles::mute_member))
      .patch("/api/v1/social/posts/{id}", DAVREL_HANDLER(social::update_post))
      .delete_("/api/v1/social/posts/{id}", DAVREL_HANDLER(social::delete_post))
      .get("/api/v1/boom", DAVREL_HANDLER(misc::boom))
      .get("/api/v1/missing", DAVREL_HANDLER(misc::missing))
      .post("/api/v1/created", DAVREL_HANDLER(misc::create))
      .post("/api/v1/message", DAVREL_HANDLER(misc::message))
      .post("/api/v1/invites/{code}", DAVREL_HANDLER(vantles::join_vantle), std::nullopt,
            web::Secrets{.path = {"code"}});

  // No guards here. needs_caller sits in this group on purpose: its Caller is never attached,
  // which gives the 500 for a missing extension. The token declared by ws/connect is hidden from
  // the logs on every path, not just on its own.
  auto& pub = router.group("public");
  pub.get("/health", DAVREL_HANDLER(misc::health_check))
      .get("/api/v1/vantles/discover", DAVREL_HANDLER(vantles::discover_vantles))
      .get("/api/v1/social/posts/{id}", DAVREL_HANDLER(social::get_post))
      .get("/api/v1/social/{username}/posts", DAVREL_HANDLER(social::list_user_posts))
      .get("/api/v1/changelog", DAVREL_HANDLER(changelog::list_changelog))
      .post("/api/v1/auth/logout", DAVREL_HANDLER(misc::logout))
      .get("/api/v1/state", DAVREL_HANDLER(misc::state_parts))
      .get("/api/v1/needs-caller", DAVREL_HANDLER(misc::needs_caller))
      .get("/api/v1/ws/connect", DAVREL_HANDLER(misc::health_check), std::nullopt, web::Secrets{.query = {"token"}});
  // build takes over the router, so no route can be added after this. The domains passed in are
  // the ones that origins are checked against.
  return std::move(router).build(kDomains);
}

// Fields not set here, such as version, body_too_large and client_left, keep their defaults, and
// tests change them afterwards where they matter. No content type is added for a body.
http::Request request(std::string method, std::string target,
                      std::initializer_list<std::pair<std::string, std::string>> headers, std::string body) {
  http::Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  for (const auto& [n, v] : headers) r.headers.add(n, v);
  r.body = std::move(body);
  return r;
}

// Each call gets an event loop of its own and blocks until the response is there, so tests can be
// written as plain sequential code and no pending work passes from one call to the next.
http::Response call(const http::Service& service, http::Request req) {
  boost::asio::io_context io;
  return davrel::test::block_on(io, service(std::move(req)));
}

}  // namespace webtest
