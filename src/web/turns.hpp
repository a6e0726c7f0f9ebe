#pragma once
// Every client its own turn. A client (its key: the signed-in account, else
// its address) runs at most a set number of handlers at once; its further
// requests wait in its own line, first come, first served, and past a bound
// of waiting requests are refused at once (429). One client's burst thus
// never delays another client's request by more than the handlers already
// running.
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

#include "common/result.hpp"
#include "http/message.hpp"

namespace davrel::web {

// Attached to a request by the guard that signs its caller in: the
// account's id. Requests that carry it take the account's turn wherever
// they come from.
struct ClientAccount {
  std::string id;
};

// The proxies whose `x-forwarded-for` is believed (TRUSTED_PROXIES): single
// addresses and networks.
class TrustedProxies {
 public:
  // A comma-separated list of addresses ("10.0.0.7", "::1") and networks
  // ("10.0.0.0/8", "fd00::/8"); blanks around items are ignored and an empty
  // text trusts nothing. The error names the item that is neither.
  static Result<TrustedProxies, std::string> parse(std::string_view text);

  bool empty() const { return v4_.empty() && v6_.empty(); }
  bool contains(const boost::asio::ip::address& a) const;

 private:
  std::vector<boost::asio::ip::network_v4> v4_;
  std::vector<boost::asio::ip::network_v6> v6_;
};

// The address a request comes from: its peer's, or, when the peer is a
// trusted proxy, the right-most address in `x-forwarded-for` (all of its
// lines, in order) that is not itself a trusted proxy. Items may carry a
// port ("1.2.3.4:5", "[::1]:5"). When the item that would be the client is
// no address ("unknown"), the trusted hop that named it is the client, so a
// proxy's garbage never becomes a key of its own. Empty when the peer is
// unknown (a request made without a transport).
std::string client_address(const http::Request& req, const TrustedProxies& proxies);

// The key of a request's turn: "account:<id>" for a signed-in caller, else
// its client_address (which never looks like the first).
std::string client_key(const http::Request& req, const TrustedProxies& proxies);

struct TurnOptions {
  std::size_t per_client = 8;            // HTTP_TURNS_PER_CLIENT
  std::size_t waiting_per_client = 256;  // HTTP_TURN_QUEUE_PER_CLIENT
  TrustedProxies proxies;                // TRUSTED_PROXIES
};

// What a refused request is told to wait before it tries again.
inline constexpr int kRetryAfterSeconds = 1;

class Turns {
  struct State;

 public:
  explicit Turns(TurnOptions options = {});
  ~Turns();
  Turns(const Turns&) = delete;
  Turns& operator=(const Turns&) = delete;

  const TurnOptions& options() const;

  // One place of a client, held until destroyed; then the first request
  // waiting in that client's line takes it.
  class Turn {
   public:
    Turn() = default;
    Turn(Turn&& o) noexcept;
    Turn& operator=(Turn&& o) noexcept;
    ~Turn();
    explicit operator bool() const { return state_ != nullptr; }

   private:
    friend class Turns;
    Turn(std::shared_ptr<State> s, void* client) : state_(std::move(s)), client_(client) {}
    void release();
    std::shared_ptr<State> state_;
    void* client_ = nullptr;
  };

  enum class NoTurn {
    busy,  // the client's line is full: answer 429
    gone,  // the client left while waiting
  };

  // A place of `key`'s at once, if the client runs fewer handlers than its
  // bound and none of its requests wait; else none, and take() waits.
  std::optional<Turn> try_take(const std::string& key);

  // A place of `key`'s: at once when the client runs fewer handlers than
  // its bound, else after those ahead of it in the client's line. `gone`
  // (optional) ends when the client goes away; a request waiting then gives
  // its place in line back.
  boost::asio::awaitable<std::variant<Turn, NoTurn>> take(std::string key,
                                                          const std::function<boost::asio::awaitable<void>()>& gone);

  // Clients with a handler running or waiting (idle ones are forgotten).
  std::size_t clients() const;

 private:
  std::shared_ptr<State> state_;
};

// The answer to a request refused its turn: 429, `retry-after`, and the
// JSON error body.
http::Response too_many_requests();

// A request's place among its client's, and the client it is for.
struct ClientTurn {
  Turns::Turn turn;
  std::uint64_t client = 0;  // the hash of the key (see ClientExecutor)
};

// The turn of `req`'s client (client_key), or the answer when it gets none:
// 429 when the client's line is full, 503 when the client left while it
// waited (nobody reads that answer).
boost::asio::awaitable<std::variant<ClientTurn, http::Response>> take_turn(Turns& turns, const http::Request& req);

// Runs `handler` on behalf of the turn's client (a ClientExecutor over the
// current io_context executor; as it is on any other executor) and holds the
// turn until it ends; a streamed answer (`Response::stream`) runs its stream
// the same way and holds the turn until the stream ends.
boost::asio::awaitable<http::Response> on_behalf(ClientTurn turn, boost::asio::awaitable<http::Response> handler);

}  // namespace davrel::web
