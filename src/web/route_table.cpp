/*
 * Collects routes at start-up, then turns them into a tree of path segments and chains of guards
 * that requests run through. add_route queues parsed patterns; finish sorts the queue by group,
 * grows the tree and gives each path an entry holding its methods and a 405 answer. dispatch walks
 * the tree to an entry, copies the captured parameters into the request and runs the chosen chain.
 * Chains are linked by raw pointers into groups_ and endpoints_, so finish comes after all
 * registration and neither container may change afterwards.
 */
#include "web/route_table.hpp"

#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <map>

namespace davrel::web {

using boost::asio::awaitable;

// A position in the path tree. `entry` indexes RouteTable::entries_; -1 means no pattern ends
// here, though longer ones may pass through.
struct RouteTable::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
  std::unique_ptr<Node> param;
  std::unique_ptr<Node> catch_all;
  int entry = -1;
  std::string pattern;  // the pattern that owns `entry`
};

namespace {

using Params = boost::container::small_vector<std::string_view, 8>;

// ASCII letters, digits and "_", with no leading digit. The empty check also rejects "{*}", whose
// name is empty once the star is gone.
bool is_name(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// Literal segments first; when nothing matches below a literal, the same
// segment is tried as a parameter, then as the rest of the path.
int match(const RouteTable::Node* n, std::string_view rest, Params& ps) {
  size_t slash = rest.find('/');
  bool last = slash == std::string_view::npos;
  std::string_view seg = last ? rest : rest.substr(0, slash);
  std::string_view after = last ? std::string_view{} : rest.substr(slash + 1);
  // On the last segment the child's own entry is the result, and it is -1 if the child's patterns
  // all go on.
  auto below = [&](const RouteTable::Node* c) { return last ? c->entry : match(c, after, ps); };

  // With "/users/me" and "/users/{id}/posts", the path "users/me/posts" enters "me", finds no
  // "posts" there, and comes back to try "me" as the parameter. Methods play no part here: a
  // literal path without the wanted method still wins and leads to 405.
  if (auto it = n->literals.find(seg); it != n->literals.end()) {
    if (int e = below(it->second.get()); e >= 0) return e;
  }
  // Pushed before descending so that captures stay in left-to-right order, as in param_names;
  // popped on failure so that a later branch does not inherit a stale value.
  if (n->param && !seg.empty()) {
    ps.push_back(seg);
    if (int e = below(n->param.get()); e >= 0) return e;
    ps.pop_back();
  }
  // Takes everything left, slashes included: "/files/{*p}" on "/files/a/b" captures "a/b", while
  // "/files/" leaves nothing to capture and does not match.
  if (n->catch_all && !rest.empty() && n->catch_all->entry >= 0) {
    ps.push_back(rest);
    return n->catch_all->entry;
  }
  return -1;
}

// The response is a by-value parameter, so it lives in the coroutine frame and outlasts the
// caller's local.
awaitable<http::Response> ready(http::Response r) { co_return r; }

void add_unique(std::vector<std::string>& v, const std::string& s) {
  if (std::find(v.begin(), v.end(), s) == v.end()) v.push_back(s);
}

}  // namespace

Result<Pattern, std::string> Pattern::parse(std::string_view text) {
  if (text.empty() || text.front() != '/') return unexpected(std::string("a path pattern must begin with \"/\""));
  Pattern p;
  p.text = std::string(text);
  std::string_view rest = text.substr(1);
  // Empty segments are kept as empty literals: "/" gives one, and "/a/" gives "a" and "", so it is
  // a different path from "/a".
  while (true) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    // Reached only when another segment follows, even an empty one, so "/{*p}/" is refused too.
    if (!p.segments.empty() && p.segments.back().kind == PatternSegment::Kind::catch_all)
      return unexpected(std::string("a catch-all parameter must be the last segment"));
    bool braces = seg.find_first_of("{}") != std::string_view::npos;
    if (seg.find_first_of("?#") != std::string_view::npos)
      return unexpected(std::string("a path pattern cannot hold \"?\" or \"#\""));
    if (!braces) {
      p.segments.push_back({PatternSegment::Kind::literal, std::string(seg)});
    } else {
      // Three characters is the shortest form, "{a}". A segment such as "{a}{b}" passes this test,
      // but its inner text "a}{b" then fails is_name.
      if (seg.size() < 3 || seg.front() != '{' || seg.back() != '}')
        return unexpected("a parameter must fill a whole segment: \"" + std::string(seg) + "\"");
      std::string_view name = seg.substr(1, seg.size() - 2);
      auto kind = PatternSegment::Kind::param;
      if (name.starts_with('*')) {
        kind = PatternSegment::Kind::catch_all;
        name.remove_prefix(1);
      }
      if (!is_name(name)) return unexpected("invalid parameter name in \"" + std::string(seg) + "\"");
      if (std::find(p.param_names.begin(), p.param_names.end(), name) != p.param_names.end())
        return unexpected("parameter \"" + std::string(name) + "\" appears twice");
      p.param_names.emplace_back(name);
      p.segments.push_back({kind, std::string(name)});
    }
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  return p;
}

void route_table_error(std::string_view message) {
  // The length is passed explicitly because a string_view need not end in a null byte.
  std::fprintf(stderr, "invalid route table: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

RouteTable::RouteTable() : root_(std::make_unique<Node>()) {}
// Defined here because destroying root_ needs the complete Node type.
RouteTable::~RouteTable() = default;

size_t RouteTable::add_group(std::string name) {
  if (finished_) route_table_error("group added after the router was built");
  groups_.push_back({std::move(name), {}, false});
  return groups_.size() - 1;
}

// Stacks are built only in finish, so a guard also covers routes its group registered earlier.
void RouteTable::add_guard(size_t group, Middleware guard) {
  if (finished_) route_table_error("guard added after the router was built");
  groups_.at(group).guards.push_back(std::move(guard));
}

void RouteTable::add_route(size_t group, std::string_view method, const Pattern& pattern, Endpoint endpoint,
                           std::string module, std::string handler, std::optional<Operation> op, Secrets secrets) {
  if (finished_) route_table_error("route added after the router was built");
  if (method.empty()) route_table_error("empty method for " + pattern.text);
  for (const auto& name : secrets.path) {
    auto seg = std::find_if(pattern.segments.begin(), pattern.segments.end(), [&](const PatternSegment& s) {
      return s.kind != PatternSegment::Kind::literal && s.text == name;
    });
    if (seg == pattern.segments.end())
      route_table_error("secret \"" + name + "\" is no parameter of " + pattern.text);
    // The literal before the secret is what marks it in any target, routed
    // or not.
    if (seg->kind != PatternSegment::Kind::param || seg == pattern.segments.begin() ||
        std::prev(seg)->kind != PatternSegment::Kind::literal || std::prev(seg)->text.empty())
      route_table_error("secret \"" + name + "\" must be a single segment after a literal one in " + pattern.text);
    add_unique(target_secrets_.after_segment, std::prev(seg)->text);
  }
  for (const auto& key : secrets.query) add_unique(target_secrets_.query, key);
  if (module.empty()) module = current_module_;
  // Read at registration: a later set_bearer does not change routes already added.
  const bool bearer = groups_.at(group).bearer;
  if (op) op->bearer = bearer;
  RouteInfo info{std::string(method), pattern.text, groups_.at(group).name, bearer, std::move(module),
                 std::move(handler), std::move(op)};
  pending_.push_back({group, std::string(method), pattern, std::move(endpoint), std::move(info)});
}

void RouteTable::set_bearer(size_t group, bool bearer) { groups_.at(group).bearer = bearer; }

std::vector<RouteInfo> RouteTable::routes() const {
  std::vector<const PendingRoute*> order;
  for (const auto& r : pending_) order.push_back(&r);
  std::stable_sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->group < b->group; });
  std::vector<RouteInfo> out;
  for (auto* r : order) out.push_back(r->info);
  return out;
}

// Wraps from the inside out: guards A, B around H store H, then B over H, then A over B, and A is
// returned, so A runs first. Each closure points at the guard in its group instead of copying it.
const Endpoint* RouteTable::stack(const Group& g, Endpoint inner) {
  const Endpoint* cur = &endpoints_.emplace_back(std::move(inner));
  for (auto it = g.guards.rbegin(); it != g.guards.rend(); ++it) {
    const Middleware* guard = &*it;
    Next next(cur);
    cur = &endpoints_.emplace_back([guard, next](http::Request r) { return (*guard)(std::move(r), next); });
  }
  return cur;
}

void RouteTable::finish() {
  if (finished_) return;
  finished_ = true;
  // Stable, so routes of one group keep their registration order.
  std::stable_sort(pending_.begin(), pending_.end(), [](const auto& a, const auto& b) { return a.group < b.group; });
  std::vector<size_t> last_group;  // per entry: the group merged last
  for (auto& r : pending_) {
    Node* n = root_.get();
    for (const auto& seg : r.pattern.segments) {
      // Points at the slot that owns the child, so a missing node can be created in place.
      std::unique_ptr<Node>* next = nullptr;
      switch (seg.kind) {
        case PatternSegment::Kind::literal: next = &n->literals[seg.text]; break;
        case PatternSegment::Kind::param: next = &n->param; break;
        case PatternSegment::Kind::catch_all: next = &n->catch_all; break;
      }
      if (!*next) *next = std::make_unique<Node>();
      n = next->get();
    }
    // Patterns that differ only in parameter names, like "/a/{id}" and "/a/{key}", end at the same
    // node. An entry has one list of names, so the second spelling aborts.
    if (n->entry < 0) {
      n->entry = static_cast<int>(entries_.size());
      n->pattern = r.pattern.text;
      entries_.push_back({r.pattern.param_names, {}, nullptr});
      last_group.push_back(r.group);
    } else if (n->pattern != r.pattern.text) {
      route_table_error("\"" + r.pattern.text + "\" conflicts with \"" + n->pattern + "\"");
    }
    PathEntry& e = entries_[n->entry];
    for (const auto& m : e.methods)
      if (m.method == r.method) route_table_error(r.method + " " + r.pattern.text + " is registered twice");
    e.methods.push_back({r.method, stack(groups_[r.group], std::move(r.endpoint))});
    // Groups come in rising order, so the last write leaves the highest group on this path.
    last_group[n->entry] = r.group;
  }
  for (size_t i = 0; i < entries_.size(); ++i) {
    PathEntry& e = entries_[i];
    std::vector<std::string_view> names;
    auto add = [&](std::string_view m) {
      if (std::find(names.begin(), names.end(), m) == names.end()) names.push_back(m);
    };
    // Methods GET and POST give "GET,HEAD,POST"; a HEAD registered by itself is not listed twice.
    for (const auto& m : e.methods) {
      add(m.method);
      if (m.method == "GET") add("HEAD");
    }
    std::string allow;
    for (auto m : names) {
      if (!allow.empty()) allow += ',';
      allow += m;
    }
    e.not_allowed = stack(groups_[last_group[i]], [allow = std::move(allow)](http::Request) {
      auto r = http::Response::empty(405);
      r.headers.set("allow", allow);
      return ready(std::move(r));
    });
  }
}

awaitable<http::Response> RouteTable::dispatch(http::Request req) const {
  std::string_view path = req.path();
  // Views into the request's path, so they must be copied out before the request is moved into the
  // chain.
  Params ps;
  int found = (!path.empty() && path.front() == '/') ? match(root_.get(), path.substr(1), ps) : -1;
  if (found < 0) co_return http::Response::empty(404);
  const PathEntry& e = entries_[found];
  const bool head = req.method == "HEAD";
  const Endpoint* chain = nullptr;
  for (const auto& m : e.methods)
    if (m.method == req.method) chain = m.chain;
  // Only without a HEAD route of its own does the path answer HEAD through GET.
  if (!chain && head)
    for (const auto& m : e.methods)
      if (m.method == "GET") chain = m.chain;
  if (!chain) chain = e.not_allowed;
  req.path_params.clear();
  req.path_params.reserve(ps.size());
  for (size_t i = 0; i < ps.size(); ++i) req.path_params.emplace_back(e.param_names[i], std::string(ps[i]));
  http::Response resp = co_await (*chain)(std::move(req));
  if (head) resp.clear_body();  // a HEAD answer keeps the GET answer's head only
  co_return resp;
}

std::string RouteTable::loggable_target(std::string_view target) const {
  // Qualified, since the bare name would find this member instead of the free function.
  return web::loggable_target(target, target_secrets_);
}

}  // namespace davrel::web
