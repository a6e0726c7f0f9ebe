#pragma once
// One authenticated WebSocket connection, between its socket and the rest of
// the system: reads the client's messages one at a time, checks them against
// the database, stores, publishes, keeps the connection's subscriptions and
// voice rooms, and cleans up when the connection ends. It writes to the
// socket only through the connection's outbox; the socket itself belongs to
// the transport (socket.cpp).
//
// Every method runs on the connection's executor (one thread). Frame
// handling and the reaction to a kick or ban notice take turns, each to its
// end, so the per-connection maps are never seen half changed.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "nats/client.hpp"
#include "pg/pool.hpp"
#include "domains/realtime/state/fanout.hpp"
#include "domains/realtime/state/outbox.hpp"
#include "domains/realtime/protocol.hpp"
#include "domains/realtime/state/voice.hpp"

namespace davrel::realtime {

// What a connection uses of the application state.
struct Services {
  pg::Pool db;
  nats::Client nats;
  VoiceState voice;
  Fanout fanout;
};

struct Identity {
  Uuid user_id;
  std::string username;
};

// A first-come, first-served turn for coroutines of one single-threaded
// executor.
class Turnstile {
 public:
  explicit Turnstile(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}
  boost::asio::awaitable<void> acquire();
  void release();

 private:
  boost::asio::any_io_executor ex_;
  bool held_ = false;
  std::deque<std::shared_ptr<boost::asio::steady_timer>> waiters_;
};

class Bridge : public std::enable_shared_from_this<Bridge> {
 public:
  Bridge(boost::asio::any_io_executor ex, Services services, Identity identity, std::shared_ptr<Outbox> outbox);

  // Announces the user online (NATS, then the own socket).
  boost::asio::awaitable<void> start();
  // One text frame, handled to its end.
  boost::asio::awaitable<void> on_text(std::string text);
  // After the last frame: voice rooms, forwarders, offline presence,
  // subscriptions, in this order.
  boost::asio::awaitable<void> finish();

  // A kick or ban of this user from the vantle arrived on its system subject
  // (the notice itself is already queued): stop listening to the vantle and
  // leave its voice rooms.
  boost::asio::awaitable<void> on_removed_from(Uuid vantle_id);

  const Identity& identity() const { return id_; }

 private:
  boost::asio::awaitable<void> handle(std::string text);
  boost::asio::awaitable<void> post_text(msg::Text t);
  void reply(std::string frame);
  void publish(const std::string& subject, const std::string& payload);
  // A check query failed: logged at error level ("Failed to {what} {id}:
  // {cause}") and answered with the 500 error frame.
  void check_failed(std::string_view what, const Uuid& id, const pg::Error& e);
  boost::asio::awaitable<void> run_actions(std::vector<Action> actions);
  boost::asio::awaitable<void> subscribe(Uuid vantle_id);
  void unsubscribe(const Uuid& vantle_id);
  boost::asio::awaitable<void> voice_join(Uuid vantle_id, Uuid room);
  boost::asio::awaitable<void> voice_leave(Uuid room);
  boost::asio::awaitable<void> voice_flag(const action::VoiceFlag& f);
  boost::asio::awaitable<std::optional<Uuid>> resolve_voice_parent(Uuid room);
  void stop_forwarder(const Uuid& room);

  boost::asio::any_io_executor ex_;
  Services s_;
  Identity id_;
  std::string user_text_;
  std::shared_ptr<Outbox> out_;
  std::shared_ptr<Listener> forward_;  // pushes into the outbox; shared by the registrations
  Turnstile turn_;
  bool ended_ = false;

  std::map<Uuid, std::vector<Registration>> subscriptions_;
  std::map<Uuid, Registration> voice_forwarders_;
  std::map<Uuid, Uuid> voice_parents_;  // voice vantle → the vantle it was joined under
};

}  // namespace davrel::realtime
