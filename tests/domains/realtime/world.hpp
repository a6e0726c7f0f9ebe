#pragma once
// Gateway tests run real server instances (the HTTP server, the gateway
// route and its bridge) on loopback against the real test services, and
// talk to them with Beast WebSocket clients.
//
//   World w;                         // database, services, one instance
//   auto& b = w.add_instance();      // a second instance on the same NATS
//   auto ann = w.user("ann");
//   WsClient c(w.port(), "/api/v1/ws/connect?token=" + w.token(ann));
//   auto frame = c.next();           // the first frame: own presence
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include <chrono>
#include <memory>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/state.hpp"
#include "http/server.hpp"
#include "support/app/harness.hpp"

namespace davrel::test {

using namespace std::chrono_literals;

struct Instance {
  app::AppState state;
  std::uint16_t port = 0;
  // The routes it serves, to call without a connection.
  http::Service service;
};

class World {
 public:
  // `adjust` changes the test settings every instance runs with;
  // `more_routes` registers routes of the test's own beside the gateway's.
  explicit World(std::function<void(config::Config&)> adjust = {},
                 std::function<void(const app::Groups&)> more_routes = {});
  ~World();

  // A further server instance: its own NATS connection, voice registry and
  // fan-out; the same database and Valkey, through `db` when given (a pool
  // of other bounds on the same database), and NATS through `nats_url` when
  // given (the test server reached another way).
  Instance& add_instance(std::optional<pg::Pool> db = std::nullopt,
                         std::optional<std::string> nats_url = std::nullopt);
  std::uint16_t port(std::size_t instance = 0) const { return instances_.at(instance)->port; }
  Instance& instance(std::size_t i = 0) { return *instances_.at(i); }
  AppHarness& h() { return *h_; }

  TestUser user(const std::string& prefix);
  std::string token(const TestUser& u) const;
  // A session in Valkey for the user; answers its id.
  std::string session(const TestUser& u);

  struct Vantle {
    std::string id, text_id, voice_id;
  };
  // A vantle owned by `owner` (a member) with one text and one voice vantle.
  Vantle vantle(const TestUser& owner, int voice_limit = 0);
  void add_member(const Vantle& v, const TestUser& u);
  std::string sql(const std::string& statement) { return h_->db().scalar(statement); }
  void exec(const std::string& statement) { h_->db().exec(statement); }

  // Publishes on the test NATS server straight away (as other services do).
  void publish(const std::string& subject, const std::string& payload);
  // A plain NATS subscription of the test's own, and its next message.
  nats::Subscription listen(const std::string& pattern);
  std::optional<nats::Message> next(nats::Subscription& sub, std::chrono::milliseconds within = 5s);

 private:
  std::function<void(const app::Groups&)> more_routes_;
  std::unique_ptr<AppHarness> h_;
  std::unique_ptr<http::IoPool> workers_;
  std::vector<std::unique_ptr<Instance>> instances_;
};

// One WebSocket client on a thread-private io_context.
class WsClient {
 public:
  using Headers = std::vector<std::pair<std::string, std::string>>;
  WsClient(std::uint16_t port, const std::string& target, const Headers& headers = {});
  ~WsClient();

  bool connected() const { return connected_; }
  // The status of the server's answer to the upgrade (0 when none came).
  int status() const { return status_; }
  // Its body, when the upgrade was refused.
  const std::string& refusal() const { return refusal_; }
  void send(const std::string& text);
  // Sends a ping; pongs() counts the answers seen while reading.
  void ping();
  int pongs() const { return pongs_; }
  // The next text frame, or none within the time.
  std::optional<std::string> next(std::chrono::milliseconds within = 5s);
  // The next frame parsed; fails the test when none comes.
  boost::json::object next_json(std::chrono::milliseconds within = 5s);
  // Frames until one whose "type" is `type` (others skipped); fails when none.
  boost::json::object next_of(const std::string& type, std::chrono::milliseconds within = 5s);
  // The next presence event of that user (others' presence, which every
  // subscribed socket gets, is skipped).
  boost::json::object next_presence_of(const std::string& user_id, std::chrono::milliseconds within = 5s);
  // Frames until one `wanted` accepts (others skipped); fails when none.
  boost::json::object next_matching(const std::function<bool(const boost::json::object&)>& wanted,
                                    const std::string& what, std::chrono::milliseconds within);
  // True when no frame (of that type, when given) comes within the time.
  bool quiet(std::chrono::milliseconds within = 400ms, const std::string& type = "");
  // Whether the server ended the connection within the time (frames before
  // it are dropped); the close code when it sent one.
  bool closed_by_server(std::chrono::milliseconds within, int* code = nullptr);
  void close();
  // Sends nothing and reads nothing from now on (a stalled client).
  boost::asio::ip::tcp::socket& raw() { return ws_.next_layer(); }

 private:
  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
  boost::beast::flat_buffer buffer_;
  bool connected_ = false;
  int status_ = 0;
  std::string refusal_;
  bool reading_ = false;
  bool done_ = false;
  int pongs_ = 0;
  boost::system::error_code ec_;
};

// Connects, subscribes and waits until the subscription is live: a typing
// notice sent afterwards comes back.
std::unique_ptr<WsClient> connect_as(World& w, const TestUser& u, std::size_t instance = 0);
void subscribe(WsClient& c, const World::Vantle& v);

// One plain HTTP exchange: the status and the body.
struct Plain {
  int status = 0;
  std::string body;
};
Plain http_get(std::uint16_t port, const std::string& target, const WsClient::Headers& headers,
               const std::string& method = "GET");

}  // namespace davrel::test
