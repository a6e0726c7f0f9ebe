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
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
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

struct FailedWrite;

// What a connection uses of the application state.
struct Services {
  pg::Pool db;
  nats::Client nats;
  VoiceState voice;
  Fanout fanout;
};

struct Identity {
  UserId user_id;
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
  boost::asio::awaitable<void> on_removed_from(VantleId vantle_id);

  const Identity& identity() const { return id_; }

 private:
  boost::asio::awaitable<void> handle(std::string text);
  // The checks a message passes before its actions, each answering its own
  // refusal. True when the actions are still to be carried out; false when
  // the message has been answered (refused, or a text posted already).
  boost::asio::awaitable<bool> check(msg::Text& t);
  // The text vantle exists and the user is a member (and not muted, when
  // that counts); `vantle` becomes its vantle.
  boost::asio::awaitable<bool> check_text_vantle(VantleId& vantle, TextVantleId text_vantle, bool refuse_muted);
  // The message exists and is the user's; the ids become its own.
  boost::asio::awaitable<bool> check_author(MessageId message, VantleId& vantle, TextVantleId& text_vantle);
  boost::asio::awaitable<bool> check_membership(VantleId vantle);
  boost::asio::awaitable<void> post_text(msg::Text t);
  void reply(std::string frame);
  // Answers the error frame; false, for the checks to return.
  bool refuse(std::uint16_t code, std::string_view text);
  void publish(const std::string& subject, const std::string& payload);
  // A check query failed: logged at error level ("Failed to {what} {id}:
  // {cause}") and answered with the 500 error frame.
  bool check_failed(std::string_view what, const std::string& id, const pg::Error& e);
  // A write of a message failed: logged at error level and answered 500.
  bool write_failed(const FailedWrite& write, MessageId message, const pg::Error& e);
  boost::asio::awaitable<void> run_actions(std::vector<Action> actions);
  boost::asio::awaitable<void> subscribe(VantleId vantle_id);
  void unsubscribe(VantleId vantle_id);
  boost::asio::awaitable<void> voice_join(VantleId vantle_id, VoiceVantleId room);
  boost::asio::awaitable<void> voice_leave(VoiceVantleId room);
  boost::asio::awaitable<void> voice_flag(const action::VoiceFlag& f);
  boost::asio::awaitable<std::optional<VantleId>> resolve_voice_parent(VoiceVantleId room);
  void stop_forwarder(VoiceVantleId room);

  boost::asio::any_io_executor ex_;
  Services s_;
  Identity id_;
  std::string user_text_;
  std::shared_ptr<Outbox> out_;
  std::shared_ptr<Listener> forward_;  // pushes into the outbox; shared by the registrations
  Turnstile turn_;
  bool ended_ = false;

  std::map<VantleId, std::vector<Registration>> subscriptions_;
  std::map<VoiceVantleId, Registration> voice_forwarders_;
  std::map<VoiceVantleId, VantleId> voice_parents_;  // the vantle each room was joined under
};

}  // namespace davrel::realtime
