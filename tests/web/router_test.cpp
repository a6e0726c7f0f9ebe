#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "web/harness.hpp"

using namespace webtest;

namespace {

const std::string kUuid = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

const http::Service& service() {
  static const http::Service s = make_test_service();
  return s;
}

std::string json_field(const http::Response& r, const char* key) {
  auto v = boost::json::parse(r.body);
  return std::string(v.as_object().at(key).as_string());
}

struct RouteCase {
  const char* method;
  std::string target;
  const char* who;  // caller name, or nullptr for no credentials
  int status;
  const char* handler;  // expected handler, or "" when none runs
  std::string arg = {};
  const char* allow = nullptr;  // expected `allow` on a 405
};

http::Response send(const RouteCase& c) {
  http::Request req = request(c.method, c.target);
  if (c.who) req.headers.add("authorization", std::string("Bearer ") + c.who);
  return call(service(), std::move(req));
}

}  // namespace

TEST(Routing, PathsReachTheRightHandlerBehindTheRightGuards) {
  const std::vector<RouteCase> cases = {
      // A literal wins over a parameter at the same depth…
      {"GET", "/api/v1/vantles/discover", nullptr, 200, "discover_vantles"},
      // …and the literal path carries only GET, with no guard in front.
      {"PATCH", "/api/v1/vantles/discover", nullptr, 405, "", "", "GET,HEAD"},
      {"DELETE", "/api/v1/vantles/discover", "alice", 405, "", "", "GET,HEAD"},
      // No pattern below the literal: back to the parameter.
      {"POST", "/api/v1/vantles/discover/join", "alice", 200, "join_vantle", "discover"},
      // Literals compare before percent-decoding; the parameter is decoded.
      {"GET", "/api/v1/vantles/disc%6Fver", "alice", 200, "get_vantle", "discover"},
      {"GET", "/api/v1/vantles/disc%6Fver", nullptr, 401, ""},
      {"GET", "/api/v1/vantles/a%2Fb", "alice", 200, "get_vantle", "a/b"},
      {"GET", "/api/v1/vantles/caf%C3%A9?x=1", "alice", 200, "get_vantle", "caf\xC3\xA9"},
      {"GET", "/api/v1/vantles/plus+sign", "alice", 200, "get_vantle", "plus+sign"},
      {"GET", "/api/v1/social/alice/posts", nullptr, 200, "list_user_posts", "alice"},
      {"GET", "/api/v1/social/posts/" + kUuid, nullptr, 200, "get_post", kUuid},
      {"POST", "/api/v1/vantles/x/kick/" + kUuid, "alice", 200, "kick_member", "x|" + kUuid},
      // Case, trailing slashes and empty segments are part of the path.
      {"GET", "/API/v1/vantles/discover", nullptr, 404, ""},
      {"GET", "/health/", nullptr, 404, ""},
      {"GET", "/api/v1/vantles/x/", "alice", 404, ""},
      {"POST", "/api/v1/vantles//join", "alice", 404, ""},
      {"GET", "/api/v1/health", nullptr, 404, ""},
      {"GET", "health", nullptr, 404, ""},
      // A catch-all takes the non-empty rest of the path, still encoded.
      {"GET", "/api/docs/", nullptr, 200, "docs_file", ""},
      {"GET", "/api/docs/assets/app%20x.js", nullptr, 200, "docs_file", "assets/app%20x.js"},
      {"GET", "/api/docs", nullptr, 404, ""},
      // Unmatched paths pass no guard, even under a guarded prefix.
      {"GET", "/api/v1/admin/nowhere", nullptr, 404, ""},
      // Unregistered methods: the group's guards answer first.
      {"PUT", "/api/v1/vantles/x", nullptr, 401, ""},
      {"PUT", "/api/v1/vantles/x", "alice", 405, "", "", "GET,HEAD,PATCH,DELETE"},
      {"PUT", "/api/v1/admin/users/" + kUuid, "alice", 403, ""},
      {"PUT", "/api/v1/admin/users/" + kUuid, "root", 405, "", "", "GET,HEAD"},
      {"GET", "/api/v1/admin/users/" + kUuid, "root", 200, "get_user", "root"},
      // The shared path: each method keeps its own group's guards; the 405
      // answer is the public group's, unguarded.
      {"GET", "/api/v1/social/posts/" + kUuid, nullptr, 200, "get_post", kUuid},
      {"PATCH", "/api/v1/social/posts/" + kUuid, nullptr, 401, ""},
      {"DELETE", "/api/v1/social/posts/" + kUuid, nullptr, 401, ""},
      {"DELETE", "/api/v1/social/posts/" + kUuid, "alice", 204, "delete_post"},
      {"POST", "/api/v1/social/posts/" + kUuid, nullptr, 405, "", "", "PATCH,DELETE,GET,HEAD"},
      // One handler on two paths, behind different guards.
      {"GET", "/api/v1/changelog", nullptr, 200, "list_changelog"},
      {"GET", "/api/v1/admin/changelog", nullptr, 401, ""},
      {"GET", "/api/v1/admin/changelog", "alice", 403, ""},
      {"GET", "/api/v1/admin/changelog", "root", 200, "list_changelog"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " as " + (c.who ? c.who : "nobody"));
    int before = handler_runs();
    http::Response r = send(c);
    EXPECT_EQ(r.status, c.status);
    if (*c.handler && r.status == 200) {
      EXPECT_EQ(json_field(r, "handler"), c.handler);
      EXPECT_EQ(json_field(r, "arg"), c.arg);
    }
    if (!*c.handler) EXPECT_EQ(handler_runs(), before) << "no handler may run";
    if (c.status == 404 || c.status == 405) EXPECT_EQ(r.body, "");
    if (c.allow) {
      EXPECT_EQ(r.headers.get("allow").value_or("<none>"), c.allow);
    } else {
      EXPECT_FALSE(r.headers.contains("allow"));
    }
  }
}

TEST(Routing, GuardAnswersAreAppErrorRenderings) {
  auto r = call(service(), request("PATCH", "/api/v1/social/posts/" + kUuid));
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, R"({"error":"Missing authorization"})");
  r = call(service(), request("PUT", "/api/v1/admin/users/" + kUuid, {{"authorization", "Bearer bob"}}));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, R"({"error":"Platform admin access required"})");
}

TEST(Routing, HeadIsAnsweredByTheGetHandlerWithoutBody) {
  auto get = call(service(), request("GET", "/health"));
  auto head = call(service(), request("HEAD", "/health"));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_FALSE(get.body.empty());
  EXPECT_EQ(head.headers.get("content-type"), get.headers.get("content-type"));
  // Behind a guard the guard answers, also without a body.
  auto guarded = call(service(), request("HEAD", "/api/v1/vantles/x"));
  EXPECT_EQ(guarded.status, 401);
  EXPECT_EQ(guarded.body, "");
  // A path without GET does not take HEAD.
  auto none = call(service(), request("HEAD", "/api/v1/auth/logout"));
  EXPECT_EQ(none.status, 405);
  EXPECT_EQ(none.headers.get("allow").value_or(""), "POST");
}

// An answer that is completed before its head goes out (a list's first
// rows, see http::Response::prepare) is completed for GET, on the
// request's turn, and never for HEAD: a list route answers HEAD without
// running its statement.
int g_prepared = 0;
awaitable<http::Response> lazy_list() {
  auto r = http::Response::json(200, {});
  r.prepare = [](http::Response& res) -> awaitable<void> {
    ++g_prepared;
    res.body = "[]";
    co_return;
  };
  co_return r;
}

TEST(Routing, AnAnswerLeftToPrepareIsPreparedForGetAndNeverForHead) {
  web::Router<TestState> router(TestState{}, web::TurnOptions{});
  router.group("public").get("/list", DAVREL_HANDLER(lazy_list));
  const auto svc = std::move(router).build({});
  g_prepared = 0;
  auto get = call(svc, request("GET", "/list"));
  EXPECT_EQ(g_prepared, 1);
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, "[]");
  EXPECT_FALSE(get.prepare);
  auto head = call(svc, request("HEAD", "/list"));
  EXPECT_EQ(g_prepared, 1) << "a HEAD request prepared its answer";
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.headers.get("content-type"), get.headers.get("content-type"));
}

TEST(Routing, RegisteredRoutesKeepTheirNamesForTheApiDescription) {
  web::Router<TestState> router(TestState{});
  auto& docs = router.group("docs");
  auto& pub = router.group("public");
  web::Operation op;
  op.operation_id = "health_check";
  op.summary = "Liveness";
  pub.get("/health", web::named([]() -> awaitable<http::Response> { co_return http::Response::empty(200); },
                                    "health", "health_check"),
          op);
  docs.get("/api/openapi.json", []() -> awaitable<http::Response> { co_return http::Response::empty(200); });
  auto routes = router.routes();
  ASSERT_EQ(routes.size(), 2u);
  // Group by group in creation order, whatever the registration order.
  EXPECT_EQ(routes[0].pattern, "/api/openapi.json");
  EXPECT_EQ(routes[0].group, "docs");
  EXPECT_FALSE(routes[0].operation.has_value());
  EXPECT_EQ(routes[1].method, "GET");
  EXPECT_EQ(routes[1].module, "health");
  EXPECT_EQ(routes[1].handler, "health_check");
  ASSERT_TRUE(routes[1].operation.has_value());
  EXPECT_EQ(routes[1].operation->summary, "Liveness");

  EXPECT_EQ(web::split_handler_name("&routes::vantles::get_vantle"),
            (std::pair<std::string, std::string>{"vantles", "get_vantle"}));
  EXPECT_EQ(web::split_handler_name("vantles::get_vantle"),
            (std::pair<std::string, std::string>{"vantles", "get_vantle"}));
  EXPECT_EQ(web::split_handler_name("health_check"), (std::pair<std::string, std::string>{"", "health_check"}));
}

namespace {
awaitable<http::Response> noop() { co_return http::Response::empty(200); }
awaitable<http::Response> one_uuid(web::Path<Uuid>) { co_return http::Response::empty(200); }

void build_with(void (*setup)(web::Group<TestState>&)) {
  web::Router<TestState> router(TestState{});
  setup(router.group("g"));
  auto s = std::move(router).build(kDomains);
}
}  // namespace

TEST(RoutingDeathTest, ProgrammingErrorsStopStartUp) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(build_with([](auto& g) { g.get("/a", noop).get("/a", noop); }), "GET /a is registered twice");
  EXPECT_DEATH(build_with([](auto& g) { g.get("/a/{x}b", noop); }), "whole segment");
  EXPECT_DEATH(build_with([](auto& g) { g.get("a", noop); }), "must begin with");
  EXPECT_DEATH(build_with([](auto& g) { g.get("/a/{x}/{x}", noop); }), "appears twice");
  EXPECT_DEATH(build_with([](auto& g) { g.get("/a/{x}", noop).post("/a/{y}", noop); }), "conflicts with");
  EXPECT_DEATH(build_with([](auto& g) { g.get("/a/{x}/{y}", one_uuid); }), "1 path parameter");
  EXPECT_DEATH(build_with([](auto& g) { g.get("/a/{x}", noop, std::nullopt, web::Secrets{.path = {"y"}}); }),
               "secret \"y\" is no parameter of /a/");
  // A secret is told in any target by the literal segment before it.
  EXPECT_DEATH(build_with([](auto& g) { g.get("/{x}", noop, std::nullopt, web::Secrets{.path = {"x"}}); }),
               "secret \"x\" must be a single segment after a literal one");
  EXPECT_DEATH(build_with([](auto& g) { g.get("/a/{*x}", noop, std::nullopt, web::Secrets{.path = {"x"}}); }),
               "must be a single segment after a literal one");
  // Across groups the same method on the same path is just as wrong.
  EXPECT_DEATH(
      {
        web::Router<TestState> router(TestState{});
        router.group("a").get("/x", noop);
        router.group("b").get("/x", noop);
        auto s = std::move(router).build(kDomains);
      },
      "registered twice");
}
