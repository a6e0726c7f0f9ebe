#include "web/turns.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "common/client_executor.hpp"
#include "common/keyed_hash.hpp"
#include "error/app_error.hpp"
#include "http/peer.hpp"

namespace davrel::web {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// An address, with or without a port: "1.2.3.4", "1.2.3.4:80", "::1",
// "[::1]", "[::1]:80".
std::optional<ip::address> parse_address(std::string_view text) {
  text = trim(text);
  const auto colon = text.find(':');
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    text = text.substr(1, close - 1);
  } else if (colon != std::string_view::npos && colon == text.rfind(':')) {
    text = text.substr(0, colon);  // IPv4 with a port
  }
  boost::system::error_code ec;
  const auto a = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return http::unmapped(a);
}

template <class Network, class Address>
bool any_holds(const std::vector<Network>& networks, const Address& a) {
  return std::ranges::any_of(networks,
                             [&](const Network& n) { return Network(a, n.prefix_length()).network() == n.network(); });
}

}  // namespace

Result<TrustedProxies, std::string> TrustedProxies::parse(std::string_view text) {
  TrustedProxies out;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const std::string item(trim(text.substr(0, comma)));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (item.empty()) continue;
    // Each item adds one network; one that fails to parse refuses the text.
    boost::system::error_code ec;
    if (item.find('/') != std::string::npos) {
      if (item.find(':') == std::string::npos)
        out.v4_.push_back(ip::make_network_v4(item, ec));
      else
        out.v6_.push_back(ip::make_network_v6(item, ec));
    } else if (const auto a = http::unmapped(ip::make_address(item, ec)); a.is_v4()) {
      out.v4_.emplace_back(a.to_v4(), 32);
    } else {
      out.v6_.emplace_back(a.to_v6(), 128);
    }
    if (ec) return unexpected("\"" + item + "\" is neither an IP address nor a network (address/prefix length)");
  }
  return out;
}

bool TrustedProxies::contains(const ip::address& a) const {
  return a.is_v4() ? any_holds(v4_, a.to_v4()) : any_holds(v6_, a.to_v6());
}

namespace {

// The `for=` of each element of `Forwarded` lines (RFC 7239), in order: a
// quoted value unquoted ("[2001:db8::1]:4711"), an element without one as
// an empty item, which names no address.
std::vector<std::string> forwarded_for(const std::vector<std::string_view>& lines) {
  std::vector<std::string> out;
  for (std::string_view line : lines) {
    bool quoted = false;
    std::size_t start = 0;
    // Split on commas outside quotes: each piece is one element.
    for (std::size_t i = 0; i <= line.size(); ++i) {
      if (i < line.size() && line[i] == '"') quoted = !quoted;
      if (i < line.size() && (quoted || line[i] != ',')) continue;
      std::string_view element = line.substr(start, i - start);
      start = i + 1;
      if (trim(element).empty()) continue;
      std::string value;
      while (!element.empty()) {
        const auto semi = element.find(';');
        std::string_view pair = trim(element.substr(0, semi));
        element = semi == std::string_view::npos ? std::string_view{} : element.substr(semi + 1);
        const auto eq = pair.find('=');
        if (eq == std::string_view::npos || !http::iequals(trim(pair.substr(0, eq)), "for")) continue;
        std::string_view v = trim(pair.substr(eq + 1));
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        value.assign(v);
      }
      out.push_back(std::move(value));
    }
  }
  return out;
}

// The hops a trusted proxy reports, nearest last: `x-forwarded-for` (every
// line, in order) when the request has it, else `forwarded`'s `for=`
// values. A proxy that writes `forwarded` only must drop what the client
// sent as `x-forwarded-for`, as one that writes the latter appends to it.
std::vector<std::string> forwarded_hops(const http::Request& req) {
  std::vector<std::string> hops;
  const auto lines = req.headers.get_all("x-forwarded-for");
  if (lines.empty()) return forwarded_for(req.headers.get_all("forwarded"));
  for (std::string_view line : lines) {
    while (!line.empty()) {
      const auto comma = line.find(',');
      const std::string_view item = trim(line.substr(0, comma));
      line = comma == std::string_view::npos ? std::string_view{} : line.substr(comma + 1);
      if (!item.empty()) hops.emplace_back(item);
    }
  }
  return hops;
}

std::optional<ip::address> client_ip(const http::Request& req, const TrustedProxies& proxies) {
  auto peer = parse_address(req.peer);
  if (!peer || proxies.empty() || !proxies.contains(*peer)) return peer;
  // Walk the hops from the nearest: each trusted one vouches for the next.
  ip::address client = *peer;
  const auto hops = forwarded_hops(req);
  for (auto hop = hops.rbegin(); hop != hops.rend(); ++hop) {
    auto a = parse_address(*hop);
    if (!a) return client;  // the trusted hop that wrote it
    client = *a;
    if (!proxies.contains(client)) return client;
  }
  return client;
}

}  // namespace

std::string client_address(const http::Request& req, const TrustedProxies& proxies) {
  if (proxies.empty()) return req.peer;  // as the transport wrote it
  auto client = client_ip(req, proxies);
  return client ? client->to_string() : req.peer;
}

std::string client_key(const http::Request& req, const TrustedProxies& proxies) {
  if (const auto* account = req.extensions.get<ClientAccount>()) return account_key(account->id);
  if (proxies.empty() && req.peer.find(':') == std::string::npos) return req.peer;  // IPv4 as the transport wrote it
  auto client = client_ip(req, proxies);
  if (!client) return req.peer;
  // One IPv6 host is usually given a whole /64: its addresses are one client.
  if (client->is_v6()) return ip::network_v6(client->to_v6(), 64).canonical().to_string();
  return client->to_string();
}

std::uint64_t client_hash(std::string_view key) { return keyed_hash(key); }

// ---- turns ----

namespace {

// A request in a client's line. Shared, as the one that grants it a place
// wakes it after leaving the lock, when it may already have left.
struct Waiter {
  explicit Waiter(asio::any_io_executor ex) : ch(std::move(ex), 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> ch;
  bool granted = false;  // under the state's lock: the place passed to it
};

}  // namespace

struct Turns::Client {
  const std::string* key = nullptr;  // the map's own key
  std::size_t running = 0;
  std::deque<std::shared_ptr<Waiter>> line;
};

struct Turns::State {
  explicit State(TurnOptions o) : options(std::move(o)) {}
  const TurnOptions options;
  mutable std::mutex mu;  // guards `clients`; never held across a suspension
  std::unordered_map<std::string, Client> clients;

  // The helpers below run under `mu`.

  Client& client(const std::string& key) {
    auto [it, fresh] = clients.try_emplace(key);
    if (fresh) it->second.key = &it->first;
    return it->second;
  }

  // Takes a place of `c`'s if one is free and none of its requests wait.
  bool admit(Client& c) const {
    if (!c.line.empty() || c.running >= options.per_client) return false;
    ++c.running;
    return true;
  }

  void forget_if_idle(const Client& c) {
    if (c.running == 0 && c.line.empty()) clients.erase(clients.find(*c.key));
  }
};

// A place given back goes to the first in the client's line, else is free.
void Turns::GiveBack::operator()(Client* c) const {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lk(state->mu);
    if (c->line.empty()) {
      --c->running;
      state->forget_if_idle(*c);
    } else {
      next = std::move(c->line.front());
      c->line.pop_front();
      next->granted = true;  // the place passes on; `running` stays
    }
  }
  if (next) next->ch.try_send(boost::system::error_code());
}

Turns::Turns(TurnOptions options) : state_(std::make_shared<State>(std::move(options))) {}
Turns::~Turns() = default;

const TurnOptions& Turns::options() const { return state_->options; }

std::size_t Turns::clients() const {
  std::lock_guard lk(state_->mu);
  return state_->clients.size();
}

Turns::Turn Turns::try_take(const std::string& key) {
  std::lock_guard lk(state_->mu);
  Client& c = state_->client(key);
  if (!state_->admit(c)) return {};
  return Turn(&c, GiveBack{state_});
}

asio::awaitable<std::variant<Turns::Turn, Turns::NoTurn>> Turns::take(
    std::string key, const std::function<asio::awaitable<void>()>& gone) {
  State& st = *state_;
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<Waiter> w;
  Client* c = nullptr;
  {
    std::lock_guard lk(st.mu);
    c = &st.client(key);
    if (st.admit(*c)) co_return Turn(c, GiveBack{state_});
    if (c->line.size() >= st.options.waiting_per_client) co_return NoTurn::busy;
    w = std::make_shared<Waiter>(std::move(ex));
    c->line.push_back(w);
  }
  bool left = false;
  if (gone) {
    using namespace asio::experimental::awaitable_operators;
    auto r = co_await (w->ch.async_receive(asio::as_tuple(asio::use_awaitable)) || gone());
    left = r.index() == 1;
  } else {
    co_await w->ch.async_receive(asio::as_tuple(asio::use_awaitable));
  }
  {
    std::lock_guard lk(st.mu);
    if (!w->granted) {
      // Left before its turn came: out of the line, nothing to give back.
      std::erase(c->line, w);
      st.forget_if_idle(*c);
      co_return NoTurn::gone;
    }
  }
  Turn turn(c, GiveBack{state_});
  if (left) co_return NoTurn::gone;  // `turn` passes the place on
  co_return turn;
}

std::variant<ClientTurn, NoTurnYet> try_turn(Turns& turns, const http::Request& req) {
  std::string key = client_key(req, turns.options().proxies);
  const std::uint64_t client = client_hash(key);
  if (auto turn = turns.try_take(key)) return ClientTurn{std::move(turn), client};
  return NoTurnYet{std::move(key), client};
}

asio::awaitable<std::variant<ClientTurn, http::Response>> wait_turn(Turns& turns, NoTurnYet who,
                                                                    const http::Request& req) {
  auto got = co_await turns.take(std::move(who.key), req.client_gone);
  if (auto* turn = std::get_if<Turns::Turn>(&got)) co_return ClientTurn{std::move(*turn), who.client};
  if (std::get<Turns::NoTurn>(got) == Turns::NoTurn::gone) co_return http::Response::empty(503);
  auto r = AppError::too_many_requests("Too many requests from this client at once; try again shortly").into_response();
  r.headers.set("retry-after", "1");
  co_return r;
}

namespace {

// `work` naming `client` in the current executor's slot, or in a slot of
// its own when the executor carries none.
template <class T>
asio::awaitable<T> as_client(std::uint64_t client, asio::awaitable<T> work) {
  const auto ex = co_await asio::this_coro::executor;
  if (ClientSlot* slot = slot_of(ex)) {
    NamedClient named(slot, client);
    co_return co_await std::move(work);
  }
  ClientSlot::Lease own;
  NamedClient named(own.get(), client);
  co_return co_await asio::co_spawn(with_slot(ex, own.get()), std::move(work), asio::use_awaitable);
}

// The rest of a streamed answer, and the turn it holds until it ends (or
// until the answer is dropped, if the stream never runs).
struct HeldStream {
  http::BodyStream stream;
  ClientTurn turn;
};

asio::awaitable<bool> run_stream(std::shared_ptr<HeldStream> held, http::BodySink& sink) {
  const bool whole = co_await as_client(held->turn.client, held->stream(sink));
  held->turn.turn.reset();
  co_return whole;
}

}  // namespace

asio::awaitable<http::Response> on_own_slot(std::uint64_t client, asio::awaitable<http::Response> work) {
  return as_client(client, std::move(work));
}

asio::awaitable<void> on_own_slot(std::uint64_t client, asio::awaitable<void> work) {
  return as_client(client, std::move(work));
}

void hold_for_stream(http::Response& res, ClientTurn turn) {
  if (!res.stream) return;
  auto held = std::make_shared<HeldStream>(std::move(res.stream), std::move(turn));
  res.stream = [held](http::BodySink& sink) { return run_stream(held, sink); };
}

}  // namespace davrel::web
