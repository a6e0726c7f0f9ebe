#include "web/turns.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <mutex>
#include <unordered_map>

#include "common/client_executor.hpp"
#include "error/app_error.hpp"

namespace davrel::web {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// An IPv4 address reached over IPv6 is the IPv4 address.
ip::address plain(const ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return a;
}

// An address, with or without a port: "1.2.3.4", "1.2.3.4:80", "::1",
// "[::1]", "[::1]:80".
std::optional<ip::address> parse_address(std::string_view text) {
  text = trim(text);
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    text = text.substr(1, close - 1);
  } else if (text.find(':') != std::string_view::npos && text.find(':') == text.rfind(':')) {
    text = text.substr(0, text.find(':'));  // IPv4 with a port
  }
  boost::system::error_code ec;
  auto a = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return plain(a);
}

}  // namespace

Result<TrustedProxies, std::string> TrustedProxies::parse(std::string_view text) {
  TrustedProxies out;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const std::string item(trim(text.substr(0, comma)));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (item.empty()) continue;
    boost::system::error_code ec;
    if (item.find('/') == std::string::npos) {
      auto a = ip::make_address(item, ec);
      if (!ec) {
        a = plain(a);
        if (a.is_v4())
          out.v4_.emplace_back(a.to_v4(), 32);
        else
          out.v6_.emplace_back(a.to_v6(), 128);
        continue;
      }
    } else if (item.find(':') == std::string::npos) {
      if (auto n = ip::make_network_v4(item, ec); !ec) {
        out.v4_.push_back(n);
        continue;
      }
    } else if (auto n = ip::make_network_v6(item, ec); !ec) {
      out.v6_.push_back(n);
      continue;
    }
    return unexpected("\"" + item + "\" is neither an IP address nor a network (address/prefix length)");
  }
  return out;
}

bool TrustedProxies::contains(const ip::address& a) const {
  if (a.is_v4()) {
    const auto bits = a.to_v4().to_uint();
    for (const auto& n : v4_) {
      const auto len = n.prefix_length();
      const std::uint32_t mask = len == 0 ? 0 : ~std::uint32_t{0} << (32 - len);
      if ((bits & mask) == (n.network().to_uint() & mask)) return true;
    }
    return false;
  }
  const auto v6 = a.to_v6();
  for (const auto& n : v6_) {
    if (ip::network_v6(v6, n.prefix_length()).network() == n.network()) return true;
  }
  return false;
}

std::string client_address(const http::Request& req, const TrustedProxies& proxies) {
  if (proxies.empty()) return req.peer;  // as the transport wrote it
  auto peer = parse_address(req.peer);
  if (!peer) return req.peer;
  if (!proxies.contains(*peer)) return peer->to_string();
  // Walk the hops from the nearest: each trusted one vouches for the next.
  ip::address client = *peer;
  const auto lines = req.headers.get_all("x-forwarded-for");
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    std::string_view rest = *line;
    while (!rest.empty()) {
      const auto comma = rest.rfind(',');
      const std::string_view item = comma == std::string_view::npos ? rest : rest.substr(comma + 1);
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(0, comma);
      if (trim(item).empty()) continue;
      auto a = parse_address(item);
      if (!a) return client.to_string();  // the trusted hop that wrote it
      client = *a;
      if (!proxies.contains(client)) return client.to_string();
    }
  }
  return client.to_string();
}

std::string client_key(const http::Request& req, const TrustedProxies& proxies) {
  if (const auto* account = req.extensions.get<ClientAccount>()) return "account:" + account->id;
  return client_address(req, proxies);
}

http::Response too_many_requests() {
  auto r = AppError::too_many_requests("Too many requests from this client at once; try again shortly").into_response();
  r.headers.set("retry-after", std::to_string(kRetryAfterSeconds));
  return r;
}

// ---- turns ----

namespace {

using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

struct Waiter {
  explicit Waiter(asio::any_io_executor ex) : ch(std::move(ex), 1) {}
  Channel ch;
  bool granted = false;  // under the state's lock: the place passed to it
};

struct Client {
  std::string_view key;  // the map's own key
  std::size_t running = 0;
  std::deque<std::shared_ptr<Waiter>> line;
};

}  // namespace

struct Turns::State {
  explicit State(TurnOptions o) : options(std::move(o)) {}
  const TurnOptions options;
  mutable std::mutex mu;  // guards `clients`; never held across a suspension
  std::unordered_map<std::string, Client> clients;

  // Gives a place of `c` back: to the first in its line, else it is free.
  void release(Client* c) {
    std::shared_ptr<Waiter> next;
    {
      std::lock_guard lk(mu);
      if (!c->line.empty()) {
        next = std::move(c->line.front());
        c->line.pop_front();
        next->granted = true;  // the place passes on; `running` stays
      } else if (--c->running == 0) {
        clients.erase(std::string(c->key));
      }
    }
    if (next) next->ch.try_send(boost::system::error_code());
  }
};

Turns::Turns(TurnOptions options) : state_(std::make_shared<State>(std::move(options))) {}
Turns::~Turns() = default;

const TurnOptions& Turns::options() const { return state_->options; }

std::size_t Turns::clients() const {
  std::lock_guard lk(state_->mu);
  return state_->clients.size();
}

Turns::Turn::Turn(Turn&& o) noexcept : state_(std::move(o.state_)), client_(std::exchange(o.client_, nullptr)) {}

Turns::Turn& Turns::Turn::operator=(Turn&& o) noexcept {
  if (this != &o) {
    release();
    state_ = std::move(o.state_);
    client_ = std::exchange(o.client_, nullptr);
  }
  return *this;
}

Turns::Turn::~Turn() { release(); }

void Turns::Turn::release() {
  if (!state_) return;
  auto s = std::move(state_);
  s->release(static_cast<Client*>(std::exchange(client_, nullptr)));
}

std::optional<Turns::Turn> Turns::try_take(const std::string& key) {
  State& st = *state_;
  std::lock_guard lk(st.mu);
  auto it = st.clients.find(key);
  if (it == st.clients.end()) {
    it = st.clients.try_emplace(key).first;
    it->second.key = it->first;
  }
  Client& c = it->second;
  if (!c.line.empty() || c.running >= st.options.per_client) return std::nullopt;
  ++c.running;
  return Turn(state_, &c);
}

asio::awaitable<std::variant<Turns::Turn, Turns::NoTurn>> Turns::take(
    std::string key, const std::function<asio::awaitable<void>()>& gone) {
  State& st = *state_;
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<Waiter> w;
  Client* c = nullptr;
  {
    std::lock_guard lk(st.mu);
    auto [it, fresh] = st.clients.try_emplace(std::move(key));
    c = &it->second;
    if (fresh) c->key = it->first;
    if (c->line.empty() && c->running < st.options.per_client) {
      ++c->running;
      co_return Turn(state_, c);
    }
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
      if (c->line.empty() && c->running == 0) st.clients.erase(std::string(c->key));
      co_return NoTurn::gone;
    }
  }
  Turn turn(state_, c);
  if (left) co_return NoTurn::gone;  // `turn` passes the place on
  co_return turn;
}

asio::awaitable<std::variant<ClientTurn, http::Response>> take_turn(Turns& turns, const http::Request& req) {
  std::string key = client_key(req, turns.options().proxies);
  const std::uint64_t client = std::hash<std::string>{}(key);
  if (auto turn = turns.try_take(key)) co_return ClientTurn{std::move(*turn), client};
  auto got = co_await turns.take(std::move(key), req.client_gone);
  if (auto* turn = std::get_if<Turns::Turn>(&got)) co_return ClientTurn{std::move(*turn), client};
  if (std::get<Turns::NoTurn>(got) == Turns::NoTurn::busy) co_return too_many_requests();
  co_return http::Response::empty(503);
}

namespace {

// `work`, on behalf of `client` when the current executor can carry it.
template <class T>
asio::awaitable<T> as_client(std::uint64_t client, asio::awaitable<T> work) {
  auto ex = on_behalf_of(co_await asio::this_coro::executor, client);
  if (!ex) co_return co_await std::move(work);
  co_return co_await asio::co_spawn(*ex, std::move(work), asio::use_awaitable);
}

// The rest of a streamed answer, still on the client's behalf and in its
// turn; the turn ends with the stream (or with the answer, if the stream
// never runs).
asio::awaitable<bool> run_stream(std::shared_ptr<const http::BodyStream> inner, std::shared_ptr<ClientTurn> turn,
                                 http::BodySink& sink) {
  const bool whole = co_await as_client(turn->client, (*inner)(sink));
  turn->turn = {};
  co_return whole;
}

}  // namespace

asio::awaitable<http::Response> on_behalf(ClientTurn turn, asio::awaitable<http::Response> handler) {
  auto ex = on_behalf_of(co_await asio::this_coro::executor, turn.client);
  http::Response res =
      ex ? co_await asio::co_spawn(*ex, std::move(handler), asio::use_awaitable) : co_await std::move(handler);
  if (res.stream) {
    res.stream = [inner = std::make_shared<const http::BodyStream>(std::move(res.stream)),
                  held = std::make_shared<ClientTurn>(std::move(turn))](http::BodySink& sink) {
      return run_stream(inner, held, sink);
    };
  }
  co_return res;
}

}  // namespace davrel::web
