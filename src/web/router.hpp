#pragma once
// The typed router: groups of routes behind guard stacks, handlers whose
// inputs come from their parameter types, replies turned into responses.
//
//   web::Router<AppState> router(state);
//   auto& admin = router.group("administrator");
//   admin.guard(auth::require_auth(valkey)).guard(auth::require_platform_admin(db));
//   admin.get("/api/v1/admin/users/{id}", DAVREL_HANDLER(admin::get_user), admin::get_user_doc());
//   auto& pub = router.group("public");
//   pub.get("/health", DAVREL_HANDLER(health::health_check), health::health_check_doc());
//   http::Service service = std::move(router).build(domains);
//
// Groups are merged in the order they are created (see RouteTable), and a
// handler is an ordinary function:
//
//   awaitable<AppResult<VantleResponse>> get_vantle(AuthUser caller, pg::Pool db,
//                                                   web::Path<std::string> slug);
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "http/message.hpp"
#include "openapi/derive.hpp"
#include "web/extract.hpp"
#include "web/frame.hpp"
#include "web/operation.hpp"
#include "web/reply.hpp"
#include "web/route_table.hpp"
#include "web/turns.hpp"

namespace davrel::web {

// A handler with the names the API description gives it: its route module
// (the tag) and its own name (the operation id).
template <class F>
struct NamedHandler {
  F fn;
  std::string module;
  std::string name;
};

template <class F>
NamedHandler<F> named(F fn, std::string module, std::string name) {
  return {std::move(fn), std::move(module), std::move(name)};
}

// Splits "&routes::vantles::get_vantle" into "vantles" and "get_vantle".
std::pair<std::string, std::string> split_handler_name(std::string_view expression);

// A handler named after itself; its module is the one being registered
// (Router::module), never its namespace's text.
template <class F>
NamedHandler<F> named_from_expression(F fn, std::string_view expression) {
  return {std::move(fn), std::string(), split_handler_name(expression).second};
}

// `DAVREL_HANDLER(vantles::get_vantle)`: the handler named after itself.
#define DAVREL_HANDLER(fn) ::davrel::web::named_from_expression(fn, #fn)

namespace detail {

template <class... A>
struct type_list {};

template <class F>
struct handler_traits : handler_traits<decltype(&F::operator())> {};
template <class R, class... A>
struct handler_traits<R (*)(A...)> {
  using result = R;
  using args = type_list<A...>;
};
template <class R, class C, class... A>
struct handler_traits<R (C::*)(A...) const> {
  using result = R;
  using args = type_list<A...>;
};
template <class R, class C, class... A>
struct handler_traits<R (C::*)(A...)> {
  using result = R;
  using args = type_list<A...>;
};

template <class T>
struct is_awaitable : std::false_type {};
template <class T, class Ex>
struct is_awaitable<boost::asio::awaitable<T, Ex>> : std::true_type {};

template <class T>
struct awaited {
  using type = T;
};
template <class T, class Ex>
struct awaited<boost::asio::awaitable<T, Ex>> {
  using type = T;
};

template <class State, class F>
struct Bound {
  Bound(std::shared_ptr<const State> s, std::shared_ptr<Turns> t, F f)
      : state(std::move(s)), turns(std::move(t)), fn(std::move(f)) {}
  std::shared_ptr<const State> state;
  std::shared_ptr<Turns> turns;
  F fn;
};

template <class State, class... A>
constexpr size_t path_arity(type_list<A...>) {
  return (size_t{0} + ... + Arg<State, A>::path_arity);
}
template <class State, class... A>
constexpr size_t path_inputs(type_list<A...>) {
  return (size_t{0} + ... + (Arg<State, A>::phase == path ? 1 : 0));
}

// Decodes every input, phase by phase; the first refusal stops it.
template <class State, class Slots, class... A, size_t... I>
std::optional<Refusal> extract_all(const State& st, const http::Request& req, Slots& slots, type_list<A...>,
                                   std::index_sequence<I...>) {
  std::optional<Refusal> refused;
  for (int phase = caller; phase <= whole && !refused; ++phase) {
    auto one = [&]<size_t K, class X>(std::integral_constant<size_t, K>, std::type_identity<X>) {
      if (refused || Arg<State, X>::phase != phase) return;
      auto r = Arg<State, X>::extract(st, req);
      if (!r) refused = std::move(r).error();
      else std::get<K>(slots).emplace(std::move(*r));
    };
    (one(std::integral_constant<size_t, I>{}, std::type_identity<A>{}), ...);
  }
  return refused;
}

// The handler itself, its inputs decoded.
template <class State, class F, class Slots, class... A, size_t... I>
boost::asio::awaitable<http::Response> call(const Bound<State, F>* b, Slots* slots, type_list<A...>,
                                            std::index_sequence<I...>) {
  using R = typename handler_traits<F>::result;
  if constexpr (is_awaitable<R>::value)
    co_return to_response(co_await b->fn(static_cast<A>(pass(*std::get<I>(*slots)))...));
  else
    co_return to_response(b->fn(static_cast<A>(pass(*std::get<I>(*slots)))...));
}

// The handler, then what its answer leaves to be done before its head
// goes out (a list's first rows: http::Response::prepare), except for HEAD.
template <class State, class F, class Slots, class... A, size_t... I>
boost::asio::awaitable<http::Response> answer(const Bound<State, F>* b, Slots* slots, type_list<A...> args,
                                              std::index_sequence<I...> idx, bool head) {
  http::Response res = co_await call(b, slots, args, idx);
  if (auto prepare = std::exchange(res.prepare, nullptr); prepare && !head) co_await prepare(res);
  co_return res;
}

template <class State, class F, class... A, size_t... I>
boost::asio::awaitable<http::Response> run(const Bound<State, F>* b, http::Request req, type_list<A...> args,
                                           std::index_sequence<I...> idx) {
  std::tuple<std::optional<typename Arg<State, A>::stored>...> slots;
  if (auto refused = extract_all(*b->state, req, slots, args, idx)) co_return std::move(*refused).response();
  const bool head = req.method == "HEAD";
  // A probe takes no turn: it must answer while clients queue.
  if (!b->turns) co_return co_await answer(b, &slots, args, idx, head);
  // A caller the route's guards did not sign in is still its account when
  // its credentials are good, so that it does not share its address's turns.
  if (!req.extensions.get<ClientAccount>() && b->turns->options().identify && carries_credentials(req)) {
    if (auto account = co_await b->turns->options().identify(req)) req.extensions.insert(ClientAccount{std::move(*account)});
  }
  // The client's turn, now that the caller is known; it runs the handler on
  // the client's behalf, so that what the handler waits for below (the
  // database pool) serves its waiting clients in turn.
  // The path of a free place takes no coroutine of its own.
  auto first = try_turn(*b->turns, req);
  if (auto* wait = std::get_if<NoTurnYet>(&first)) {
    auto got = co_await wait_turn(*b->turns, std::move(*wait), req);
    if (auto* refused = std::get_if<http::Response>(&got)) co_return std::move(*refused);
    first = std::get<ClientTurn>(std::move(got));
  }
  auto& turn = std::get<ClientTurn>(first);
  http::Response res;
  if (ClientSlot* slot = slot_of(co_await boost::asio::this_coro::executor)) {
    NamedClient named(slot, turn.client);
    res = co_await answer(b, &slots, args, idx, head);
  } else {
    res = co_await on_own_slot(turn.client, answer(b, &slots, args, idx, head));
  }
  res.client = turn.client;
  hold_for_stream(res, std::move(turn));
  co_return res;
}

template <class State, class F>
Endpoint make_endpoint(std::shared_ptr<const State> state, std::shared_ptr<Turns> turns, F fn) {
  auto b = std::make_shared<const Bound<State, F>>(std::move(state), std::move(turns), std::move(fn));
  return [b](http::Request req) {
    using Args = typename handler_traits<F>::args;
    return [&]<class... A>(type_list<A...> args) {
      return run(b.get(), std::move(req), args, std::index_sequence_for<A...>{});
    }(Args{});
  };
}

template <class T>
struct is_named : std::false_type {};
template <class F>
struct is_named<NamedHandler<F>> : std::true_type {};

}  // namespace detail

template <class State>
class Router;

template <class State>
class Group {
 public:
  // Guards run in the order they are added, before any input is decoded,
  // also in front of the group's 405 answers.
  Group& guard(Middleware m) {
    table_->add_guard(id_, std::move(m));
    return *this;
  }
  // The group's guards sign callers in: its operations name the bearer
  // security requirement in the API document.
  Group& signs_in() {
    table_->set_bearer(id_, true);
    return *this;
  }

  template <class H>
  Group& get(std::string_view pattern, H handler, std::optional<Operation> op = std::nullopt, Secrets secrets = {}) {
    return route("GET", pattern, std::move(handler), std::move(op), std::move(secrets));
  }
  template <class H>
  Group& post(std::string_view pattern, H handler, std::optional<Operation> op = std::nullopt, Secrets secrets = {}) {
    return route("POST", pattern, std::move(handler), std::move(op), std::move(secrets));
  }
  template <class H>
  Group& patch(std::string_view pattern, H handler, std::optional<Operation> op = std::nullopt, Secrets secrets = {}) {
    return route("PATCH", pattern, std::move(handler), std::move(op), std::move(secrets));
  }
  template <class H>
  Group& put(std::string_view pattern, H handler, std::optional<Operation> op = std::nullopt, Secrets secrets = {}) {
    return route("PUT", pattern, std::move(handler), std::move(op), std::move(secrets));
  }
  template <class H>
  Group& delete_(std::string_view pattern, H handler, std::optional<Operation> op = std::nullopt, Secrets secrets = {}) {
    return route("DELETE", pattern, std::move(handler), std::move(op), std::move(secrets));
  }

  // Any method. Aborts start-up on a bad pattern, a method registered twice
  // on a path, or a Path<T> whose arity differs from the pattern's.
  // `secrets` names what of the URL never reaches a log line.
  template <class H>
  Group& route(std::string_view method, std::string_view pattern_text, H handler,
               std::optional<Operation> op = std::nullopt, Secrets secrets = {}) {
    auto pattern = Pattern::parse(pattern_text);
    if (!pattern) route_table_error("\"" + std::string(pattern_text) + "\": " + pattern.error());
    if constexpr (detail::is_named<H>::value) {
      add(method, *pattern, std::move(handler.fn), std::move(handler.module), std::move(handler.name), std::move(op),
          std::move(secrets));
    } else {
      add(method, *pattern, std::move(handler), {}, {}, std::move(op), std::move(secrets));
    }
    return *this;
  }

  const std::string& name() const { return name_; }

  // The same group, whose routes registered through it take no client
  // turn: a probe (the health check) must answer at once whoever queues.
  Group without_turns() const {
    Group g = *this;
    g.turns_.reset();
    return g;
  }

 private:
  friend class Router<State>;
  Group(RouteTable* table, size_t id, std::string name, std::shared_ptr<const State> state,
        std::shared_ptr<Turns> turns)
      : table_(table), id_(id), name_(std::move(name)), state_(std::move(state)), turns_(std::move(turns)) {}

  template <class F>
  void add(std::string_view method, const Pattern& pattern, F fn, std::string module, std::string handler,
           std::optional<Operation> op, Secrets secrets) {
    using Args = typename detail::handler_traits<F>::args;
    static_assert(detail::path_inputs<State>(Args{}) <= 1, "a handler takes at most one Path<T>");
    if constexpr (detail::path_inputs<State>(Args{}) == 1) {
      constexpr size_t arity = detail::path_arity<State>(Args{});
      if (arity != pattern.param_names.size())
        route_table_error(std::string(method) + " " + pattern.text + ": the handler takes " + std::to_string(arity) +
                          " path parameter(s), the pattern has " + std::to_string(pattern.param_names.size()));
    }
    if (op) {
      [&]<class... A>(detail::type_list<A...>) {
        openapi::derive::fill<typename detail::handler_traits<F>::result, A...>(*op, pattern.param_names, handler);
      }(Args{});
    }
    table_->add_route(id_, method, pattern, detail::make_endpoint(state_, turns_, std::move(fn)), std::move(module),
                      std::move(handler), std::move(op), std::move(secrets));
  }

  RouteTable* table_;
  size_t id_;
  std::string name_;
  std::shared_ptr<const State> state_;
  std::shared_ptr<Turns> turns_;
};

template <class State>
class Router {
 public:
  // `turns`: how many handlers one client runs at once, and the rest of
  // its turns' rules (Turns).
  explicit Router(State state, TurnOptions turns = {})
      : state_(std::make_shared<const State>(std::move(state))),
        table_(std::make_shared<RouteTable>()),
        turns_(std::make_shared<Turns>(std::move(turns))) {}

  // Groups are merged in creation order (documentation, administrator,
  // signed-in, public in the server's table).
  Group<State>& group(std::string name) {
    size_t id = table_->add_group(name);
    groups_.push_back(
        std::unique_ptr<Group<State>>(new Group<State>(table_.get(), id, std::move(name), state_, turns_)));
    return *groups_.back();
  }

  // The route module whose routes are registered next: it tags their
  // operations in the API description.
  void module(std::string name) { table_->set_module(std::move(name)); }

  // Registered routes, group by group, for the API description.
  std::vector<RouteInfo> routes() const { return table_->routes(); }
  const State& state() const { return *state_; }

  // The finished service: request span, cross-origin layer, routes.
  http::Service build(Domains domains) && {
    table_->finish();
    groups_.clear();
    return make_service(std::move(table_), std::move(domains));
  }

 private:
  std::shared_ptr<const State> state_;
  std::shared_ptr<RouteTable> table_;
  std::shared_ptr<Turns> turns_;
  std::deque<std::unique_ptr<Group<State>>> groups_;
};

}  // namespace davrel::web
