#pragma once
// The path table behind the router: patterns, guard stacks and dispatch.
// It knows nothing of handlers' types; the typed layer (router.hpp) turns
// each handler into an Endpoint before it gets here.
#include <boost/asio/awaitable.hpp>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "http/message.hpp"
#include "web/operation.hpp"
#include "web/redact.hpp"

namespace davrel::web {

// One step of the request stack: takes the request, gives the answer.
using Endpoint = std::function<boost::asio::awaitable<http::Response>(http::Request)>;

// The rest of the stack behind a guard. A cheap handle into the finished
// router, valid for as long as the service built from it lives.
class Next {
 public:
  explicit Next(const Endpoint* inner) : inner_(inner) {}
  boost::asio::awaitable<http::Response> operator()(http::Request req) const { return (*inner_)(std::move(req)); }

 private:
  const Endpoint* inner_;
};

// A guard: answers the request itself, or passes it on with `next` (after
// attaching values to `request.extensions`, for example).
//
//   web::Middleware require_x(Handle h) {
//     return [h](http::Request req, web::Next next) -> awaitable<http::Response> {
//       if (!ok(req)) co_return AppError::unauthorized("…").into_response();
//       req.extensions.insert(Caller{…});
//       co_return co_await next(std::move(req));
//     };
//   }
//
// The closure is kept by the router for its whole life, so its captures
// stay valid across the coroutine's suspensions.
using Middleware = std::function<boost::asio::awaitable<http::Response>(http::Request, Next)>;

// A path pattern: "/" separated segments, each literal text, `{name}` (one
// whole non-empty segment) or, last only, `{*name}` (the non-empty rest of
// the path).
struct PatternSegment {
  enum class Kind { literal, param, catch_all } kind;
  std::string text;  // the literal bytes, or the parameter's name
};

struct Pattern {
  std::string text;
  std::vector<PatternSegment> segments;
  std::vector<std::string> param_names;

  static Result<Pattern, std::string> parse(std::string_view text);
};

// Stops start-up: a bad route table is a programming error.
[[noreturn]] void route_table_error(std::string_view message);

class RouteTable {
 public:
  RouteTable();
  ~RouteTable();
  RouteTable(const RouteTable&) = delete;
  RouteTable& operator=(const RouteTable&) = delete;

  // Groups are merged in the order they are added: on a path that several
  // groups share, the `allow` list follows that order and the 405 answer
  // stands behind the guards of the last of them.
  size_t add_group(std::string name);
  // Guards run in the order they are added, before any input is decoded.
  void add_guard(size_t group, Middleware guard);
  // The group's guards sign callers in: its operations name the bearer
  // security requirement.
  void set_bearer(size_t group, bool bearer);
  // Aborts on an invalid pattern, a method registered twice on a path, or a
  // secret naming a parameter the pattern does not have. A secret path
  // parameter must be a single segment after a literal one: that literal
  // marks a secret in every target (see loggable_target).
  void add_route(size_t group, std::string_view method, const Pattern& pattern, Endpoint endpoint,
                 std::string module = {}, std::string handler = {}, std::optional<Operation> op = {},
                 Secrets secrets = {});

  // Routes added from now on without a module of their own belong to this
  // one.
  void set_module(std::string module) { current_module_ = std::move(module); }

  // Registered routes, group by group in merge order.
  std::vector<RouteInfo> routes() const;

  // Builds the path tree and the guard stacks; nothing may be added after.
  void finish();

  // Routes one request (not OPTIONS: the cross-origin layer answers those).
  boost::asio::awaitable<http::Response> dispatch(http::Request req) const;

  // The request target as a log line may show it, by its shape and not by
  // the route it reaches: the segment after any literal that comes before a
  // secret path parameter of some route ("invites/{code}"), and the value of
  // every query key that some route declares secret, become "[redacted]",
  // whatever the method, the path around them or the answer (a near miss
  // carries the secret as surely as a hit). Bytes outside the visible range
  // are %-escaped.
  std::string loggable_target(std::string_view target) const;

  struct Node;

 private:
  struct Group {
    std::string name;
    std::vector<Middleware> guards;
    bool bearer = false;
  };
  struct PendingRoute {
    size_t group;
    std::string method;
    Pattern pattern;
    Endpoint endpoint;
    RouteInfo info;
  };
  struct MethodRoute {
    std::string method;
    const Endpoint* chain;
  };
  struct PathEntry {
    std::vector<std::string> param_names;
    std::vector<MethodRoute> methods;
    const Endpoint* not_allowed = nullptr;
  };

  const Endpoint* stack(const Group& g, Endpoint inner);

  std::deque<Group> groups_;
  std::vector<PendingRoute> pending_;
  std::vector<RouteInfo> infos_;
  bool finished_ = false;
  std::string current_module_;
  std::deque<Endpoint> endpoints_;  // stable addresses: Next points into it
  std::vector<PathEntry> entries_;
  TargetSecrets target_secrets_;  // of every route
  std::unique_ptr<Node> root_;
};

}  // namespace davrel::web
