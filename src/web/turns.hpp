#pragma once
// Every client its own turn: a client (its key) runs at most a set number of
// handlers at once; its further requests wait in its own line, first come,
// first served, and past a bound of waiting are refused (429). See
// docs/bounds.md.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/client_executor.hpp"
#include "common/result.hpp"
#include "http/message.hpp"

namespace davrel::web {

// Attached to a request by the guard that signs its caller in: requests
// that carry it take the account's turn wherever they come from.
struct ClientAccount {
  std::string id;
};

// The proxies whose `x-forwarded-for` is believed (TRUSTED_PROXIES).
class TrustedProxies {
 public:
  // A comma-separated list of addresses ("10.0.0.7", "::1") and networks
  // ("10.0.0.0/8", "fd00::/8"); empty items are skipped. The error names
  // the item that is neither.
  static Result<TrustedProxies, std::string> parse(std::string_view text);

  bool empty() const { return v4_.empty() && v6_.empty(); }
  bool contains(const boost::asio::ip::address& a) const;

 private:
  std::vector<boost::asio::ip::network_v4> v4_;
  std::vector<boost::asio::ip::network_v6> v6_;
};

// The peer's address, or, when the peer is a trusted proxy, the right-most
// address of `x-forwarded-for` (all its lines, in order; `forwarded`'s
// `for=` values when there is none) that is not itself a trusted proxy; an
// item that is no address leaves the trusted hop that named it. Empty when
// the peer is unknown.
std::string client_address(const http::Request& req, const TrustedProxies& proxies);

// "account:<id>" for a signed-in caller, else its client_address; an IPv6
// address stands for its /64 ("2001:db8:1:2::/64").
std::string client_key(const http::Request& req, const TrustedProxies& proxies);

// The number that names a key in the client slots and the database pool's
// line: a hash under the process's secret key (common/keyed_hash.hpp), so
// that no client can choose text that meets another's.
std::uint64_t client_hash(std::string_view key);

// The account whose valid credentials `req` carries (an access token, a
// session cookie), on routes whose guards sign nobody in; none when they
// are missing or not valid, and the request stays its address's.
using IdentifyCaller = std::function<boost::asio::awaitable<std::optional<std::string>>(const http::Request&)>;

// Whether `req` carries anything IdentifyCaller could take for credentials.
inline bool carries_credentials(const http::Request& req) {
  return req.headers.contains("authorization") || req.headers.contains("cookie");
}

struct TurnOptions {
  std::size_t per_client = 8;            // HTTP_TURNS_PER_CLIENT
  std::size_t waiting_per_client = 256;  // HTTP_TURN_QUEUE_PER_CLIENT
  TrustedProxies proxies;                // TRUSTED_PROXIES
  IdentifyCaller identify;               // unset: guards alone name accounts
};

class Turns {
  struct State;
  struct Client;
  // A Turn's deleter: gives the place back.
  struct GiveBack {
    std::shared_ptr<State> state;
    void operator()(Client* c) const;
  };

 public:
  explicit Turns(TurnOptions options = {});
  ~Turns();
  Turns(const Turns&) = delete;
  Turns& operator=(const Turns&) = delete;

  const TurnOptions& options() const;

  // One place of a client, held until reset or destroyed; then the first
  // request waiting in that client's line takes it.
  using Turn = std::unique_ptr<Client, GiveBack>;

  enum class NoTurn {
    busy,  // the client's line is full: answer 429
    gone,  // the client left while waiting
  };

  // A place of `key`'s if one is free and none of its requests wait; else
  // an empty Turn. Spares the hot path take()'s coroutine.
  Turn try_take(const std::string& key);

  // A place of `key`'s, at once or after those ahead of it in the client's
  // line. When `gone` (optional) ends first, the request leaves the line.
  boost::asio::awaitable<std::variant<Turn, NoTurn>> take(std::string key,
                                                          const std::function<boost::asio::awaitable<void>()>& gone);

  // Clients with a handler running or waiting (idle ones are forgotten).
  std::size_t clients() const;

 private:
  std::shared_ptr<State> state_;
};

// A request's place among its client's, and the client it is for.
struct ClientTurn {
  Turns::Turn turn;
  std::uint64_t client = 0;  // client_hash of the key (see ClientExecutor)
};

// The turn of `req`'s client (client_key): at once when one of its places
// is free and none of its requests wait (no coroutine on that path), else
// the key and client to wait with.
struct NoTurnYet {
  std::string key;
  std::uint64_t client = 0;
};
std::variant<ClientTurn, NoTurnYet> try_turn(Turns& turns, const http::Request& req);

// Waits in the client's line; the answer when it gets no turn: 429 when the
// line is full, 503 when the client left while it waited (nobody reads that
// answer).
boost::asio::awaitable<std::variant<ClientTurn, http::Response>> wait_turn(Turns& turns, NoTurnYet who,
                                                                           const http::Request& req);

// `work` on a client slot of its own naming `client`.
boost::asio::awaitable<http::Response> on_own_slot(std::uint64_t client, boost::asio::awaitable<http::Response> work);
// The same for work that answers nothing (a WebSocket's session, whose
// statements are its account's in the database pool's line).
boost::asio::awaitable<void> on_own_slot(std::uint64_t client, boost::asio::awaitable<void> work);

// An account's key, as client_key names a signed-in caller.
inline std::string account_key(std::string_view account_id) { return "account:" + std::string(account_id); }

// Names a client in the slot of the work's executor while it lives.
class NamedClient {
 public:
  NamedClient(ClientSlot* slot, std::uint64_t client) noexcept : slot_(slot) {
    slot_->client.store(client, std::memory_order_relaxed);
  }
  ~NamedClient() { slot_->client.store(0, std::memory_order_relaxed); }
  NamedClient(const NamedClient&) = delete;
  NamedClient& operator=(const NamedClient&) = delete;

 private:
  ClientSlot* slot_;
};

// A streamed answer runs its stream on behalf of the turn's client too, and
// holds the turn until the stream ends; any other answer lets it go.
void hold_for_stream(http::Response& res, ClientTurn turn);

}  // namespace davrel::web
