/*
 * Runs gateway instances inside the test process on top of one harness and drives them as outside
 * clients would. Each instance has its own NATS client, voice state, router and port, while the
 * settings, the Valkey handle, the workers and, unless replaced, the database pool come from the
 * World. Tests prepare rows through SQL, then act through WebSocket clients or by publishing on
 * the harness's NATS client, and observe frames or NATS messages within a time limit. Teardown
 * follows a strict order, because connections, pools and timers refer to each other's io_contexts.
 */
#include "domains/realtime/world.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http.hpp>

#include <atomic>

#include "app/groups.hpp"
#include "domains/accounts/jwt.hpp"
#include "domains/accounts/route_groups.hpp"
#include "domains/realtime/gateway.hpp"
#include "domains/accounts/session.hpp"
#include "web/router.hpp"

namespace davrel::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;

// The harness itself gets no routes; they are registered for each instance. `more_routes_` is set
// in the initializer list because add_instance(), called at the end, already reads it.
World::World(std::function<void(config::Config&)> adjust, std::function<void(const app::Groups&)> more_routes)
    : more_routes_(std::move(more_routes)) {
  h_ = std::make_unique<AppHarness>([](const app::Groups&) {}, [&adjust](app::AppState& s) {
    if (adjust) adjust_settings(s, adjust);
  });
  workers_ = std::make_unique<http::IoPool>(2);
  add_instance();
}

World::~World() {
  // The fan-out's reading coroutines wait on the workers' executors and
  // their subscriptions keep the NATS connections open: ended first, no NATS
  // thread can hand a message to a worker that is about to go away.
  for (auto& inst : instances_) inst->state.fanout.close_all();
  // No worker may still be running a handler while the instances, the pool
  // and the harness are taken down below.
  workers_->join();
  // The instances' NATS clients go first: closing them ends every delivery,
  // so no message is handed to a worker whose io_context is being destroyed
  // (other tests keep publishing on the shared NATS server meanwhile).
  instances_.clear();
  // A connection still suspended on a worker (a socket whose client has
  // gone, not yet noticed) holds the service, and through it timers of the
  // harness's own io_context: its frame goes while that context exists.
  workers_->shut_down();
  // Pooled database connections may sit on the workers' reactors: they are
  // closed while those reactors still exist.
  h_.reset();
  workers_.reset();
}

// Without arguments the instance shares the harness's database pool and connects to the NATS
// server named by the environment; a test passes its own to give one instance a different one. The
// returned reference stays valid when more instances are added, since each is held by its own
// unique_ptr.
Instance& World::add_instance(std::optional<pg::Pool> db, std::optional<std::string> nats_url) {
  auto nats = nats::Client::connect(nats_url ? *nats_url : required_env("DAVREL_TEST_NATS_URL"));
  if (!nats) throw std::runtime_error("nats: " + nats.error().message);
  const auto& base = h_->state();
  auto inst = std::make_unique<Instance>(Instance{
      app::AppState{db ? std::move(*db) : base.db, std::move(*nats), base.seaweed, realtime::VoiceState::create(), base.valkey}, 0, {}});
  // Set before the router is made, because the router is given this state.
  inst->state.settings = base.settings;

  const web::Domains& domains = base.settings->domains;
  web::Router<app::AppState> router(inst->state,
                                    web::TurnOptions{.per_client = base.settings->http_turns_per_client,
                                                     .waiting_per_client = base.settings->http_turn_queue_per_client});
  // The gateway's routes and the extra ones are both registered through these guard groups.
  // build() consumes the router, so nothing can be registered after it.
  auto guarded = auth::make_guard_groups(router, domains);
  router.module("ws");
  realtime::register_routes(guarded.groups);
  if (more_routes_) more_routes_(guarded.groups);
  auto service = std::move(router).build(domains);
  // Copied first, since the server below takes `service` by move.
  inst->service = service;

  // Port 0 lets the system choose a free one, so instances and parallel test runs do not collide.
  // The number is read back before the listener is moved into the server.
  auto listener = h_->run(http::bind_listener(h_->io().get_executor(), "127.0.0.1:0"));
  if (!listener) throw std::runtime_error("bind: " + listener.error());
  inst->port = listener->local_endpoint().port();
  http::ServerOptions options;
  options.workers = workers_.get();
  asio::co_spawn(h_->io(), http::serve(std::move(*listener), std::move(service), options), asio::detached);
  instances_.push_back(std::move(inst));
  return *instances_.back();
}

// The counter runs on across all prefixes and worlds of the process: "ann" then "bob" may give
// ann1 and bob2. Tests therefore compare with the user's username, not with the prefix.
TestUser World::user(const std::string& prefix) {
  static std::atomic<int> n{0};
  return h_->create_user(prefix + std::to_string(++n));
}

std::string World::token(const TestUser& u) const {
  return *auth::jwt::create_access_token(u.id, u.username, u.email, AppHarness::kJwtSecret);
}

std::string World::session(const TestUser& u) {
  auto id = h_->run(session::create_session(h_->state().valkey, u.id, u.username, u.email));
  if (!id) throw std::runtime_error("session");
  return *id;
}

// The vantle's row comes first, as the others need its id. The owner gets a membership row like
// anyone else, and `voice_limit` becomes the room's user_limit.
World::Vantle World::vantle(const TestUser& owner, int voice_limit) {
  static std::atomic<int> n{0};
  Vantle v;
  v.id = sql("INSERT INTO vantles (name, slug, owner_id) VALUES ('V', 'rt-" + std::to_string(++n) + "-" +
             owner.username + "', '" + owner.id.to_string() + "') RETURNING id");
  exec("INSERT INTO vantle_members (vantle_id, user_id) VALUES ('" + v.id + "', '" + owner.id.to_string() + "')");
  v.text_id = sql("INSERT INTO text_vantles (vantle_id, name) VALUES ('" + v.id + "', 'general') RETURNING id");
  v.voice_id = sql("INSERT INTO voice_vantles (vantle_id, name, user_limit) VALUES ('" + v.id + "', 'lounge', " +
                   std::to_string(voice_limit) + ") RETURNING id");
  return v;
}

void World::add_member(const Vantle& v, const TestUser& u) {
  exec("INSERT INTO vantle_members (vantle_id, user_id) VALUES ('" + v.id + "', '" + u.id.to_string() + "')");
}

void World::publish(const std::string& subject, const std::string& payload) {
  auto r = h_->state().nats.publish(subject, payload);
  if (!r) throw std::runtime_error("publish: " + r.error().message);
  // Flushed before returning, so the message is not still waiting in the client when the test
  // starts looking for its effect.
  auto f = h_->run(h_->state().nats.flush());
  if (!f) throw std::runtime_error("flush: " + f.error().message);
}

nats::Subscription World::listen(const std::string& pattern) {
  auto sub = h_->run(h_->state().nats.subscribe(pattern));
  if (!sub) throw std::runtime_error("subscribe: " + sub.error().message);
  // Flushed so that the subscription is on its way to the server before the test causes the events
  // it wants to see.
  auto f = h_->run(h_->state().nats.flush());
  if (!f) throw std::runtime_error("flush: " + f.error().message);
  return std::move(*sub);
}

std::optional<nats::Message> World::next(nats::Subscription& sub, std::chrono::milliseconds within) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto wait = [&]() -> asio::awaitable<std::optional<nats::Message>> {
    asio::steady_timer t(co_await asio::this_coro::executor, within);
    // Whichever finishes first wins and the other is cancelled; index 0 means the subscription
    // did. Nothing is returned both when time runs out and when the subscription yields no
    // message.
    auto r = co_await (sub.next() || t.async_wait(asio::use_awaitable));
    if (r.index() == 0 && std::get<0>(r)) co_return std::move(*std::get<0>(r));
    co_return std::nullopt;
  };
  return h_->run(wait());
}

// ---- WsClient ----------------------------------------------------------------

WsClient::WsClient(std::uint16_t port, const std::string& target, const Headers& headers) : ws_(io_) {
  ws_.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  // The headers go into the upgrade request, so the decorator has to be set before the handshake.
  ws_.set_option(beast::websocket::stream_base::decorator([headers](beast::websocket::request_type& req) {
    for (const auto& [k, v] : headers) req.insert(k, v);
  }));
  beast::websocket::response_type res;
  boost::system::error_code ec;
  // With an error code a refused upgrade does not throw: the status and body are kept for the test
  // to examine.
  ws_.handshake(res, "127.0.0.1", target, ec);
  connected_ = !ec;
  status_ = static_cast<int>(res.result_int());
  if (!connected_) refusal_ = res.body();
  // Beast calls this only while a read is in progress, so pongs are counted only during next() and
  // the methods built on it.
  ws_.control_callback([this](beast::websocket::frame_type kind, beast::string_view) {
    if (kind == beast::websocket::frame_type::pong) ++pongs_;
  });
}

WsClient::~WsClient() { close(); }

void WsClient::send(const std::string& text) {
  ws_.text(true);
  ws_.write(asio::buffer(text));
}

void WsClient::ping() { ws_.ping({}); }

// Returns nothing on a timeout and at the end of the connection; only the latter sets `done_`. A
// read that outlasts its time limit is left pending, not cancelled, and the next call goes on
// waiting for it, so no frame is lost.
std::optional<std::string> WsClient::next(std::chrono::milliseconds within) {
  if (done_) return std::nullopt;
  // Beast allows one read at a time, so a new one starts only when none is left over from an
  // earlier call.
  if (!reading_) {
    reading_ = true;
    ws_.async_read(buffer_, [this](boost::system::error_code ec, std::size_t) {
      reading_ = false;
      ec_ = ec;
    });
  }
  // An io_context that ran out of work stays stopped; without the restart it would run no handler
  // and the loop below would spin until the deadline.
  io_.restart();
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (reading_ && std::chrono::steady_clock::now() < deadline) io_.run_one_until(deadline);
  if (reading_) return std::nullopt;
  if (ec_) {
    done_ = true;
    return std::nullopt;
  }
  std::string text = beast::buffers_to_string(buffer_.data());
  // Without this the next message would be appended to the one just returned.
  buffer_.consume(buffer_.size());
  return text;
}

boost::json::object WsClient::next_json(std::chrono::milliseconds within) {
  auto f = next(within);
  if (!f) {
    ADD_FAILURE() << "no frame within " << within.count() << " ms";
    return {};
  }
  return boost::json::parse(*f).as_object();
}

boost::json::object WsClient::next_matching(const std::function<bool(const boost::json::object&)>& wanted,
                                            const std::string& what, std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    // One deadline covers the whole search: with 2000 ms given and an unwanted frame after 300 ms,
    // the next wait is at most 1700 ms. Unwanted frames are consumed, so a test must ask for
    // frames in the order they arrive.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    auto f = next(left);
    if (!f) break;
    auto o = boost::json::parse(*f).as_object();
    if (wanted(o)) return o;
  }
  ADD_FAILURE() << "no " << what << " within " << within.count() << " ms";
  return {};
}

boost::json::object WsClient::next_of(const std::string& type, std::chrono::milliseconds within) {
  return next_matching([&](const boost::json::object& o) { return o.at("type").as_string() == type; },
                       "\"" + type + "\" frame", within);
}

boost::json::object WsClient::next_presence_of(const std::string& user_id, std::chrono::milliseconds within) {
  return next_matching(
      [&](const boost::json::object& o) {
        // The type is tested first because at() throws when a key is absent, and other frames need
        // not have a user_id.
        return o.at("type").as_string() == "presence" && o.at("user_id").as_string() == user_id;
      },
      "presence of " + user_id, within);
}

// With an empty type any frame breaks the quiet; otherwise frames of other types are read and
// dropped. A connection that ends counts as quiet.
bool WsClient::quiet(std::chrono::milliseconds within, const std::string& type) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    auto f = next(left);
    if (!f) return true;
    if (type.empty()) return false;
    auto o = boost::json::parse(*f).as_object();
    if (o.at("type").as_string() == type) return false;
  }
}

// Reads and drops frames until a read fails or time runs out. `code` is written only if the
// connection ended. Call it before close(), which sets `done_` as well.
bool WsClient::closed_by_server(std::chrono::milliseconds within, int* code) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (!done_ && std::chrono::steady_clock::now() < deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    next(left);
  }
  if (done_ && code) *code = ws_.reason().code;
  return done_;
}

void WsClient::close() {
  if (!connected_ || done_) return;
  done_ = true;
  boost::system::error_code ec;
  // A closing handshake has to read, which a pending read forbids, so the TCP socket is closed
  // instead. The context is then run so that the aborted handler, which uses this object, finishes
  // while the object still exists.
  if (reading_) {
    ws_.next_layer().close(ec);
    io_.restart();
    io_.run_for(1s);
    return;
  }
  ws_.close(beast::websocket::close_code::normal, ec);
}

std::unique_ptr<WsClient> connect_as(World& w, const TestUser& u, std::size_t instance) {
  auto c = std::make_unique<WsClient>(w.port(instance), "/api/v1/ws/connect?token=" + w.token(u));
  EXPECT_TRUE(c->connected());
  // The first presence frame is taken here, so tests start with the frames they cause themselves.
  auto first = c->next_json();
  EXPECT_EQ(first["type"], "presence");
  return c;
}

// The subscription itself is not waited for. A typing event is sent after it, and its coming back
// shows that the vantle's events now reach this client.
void subscribe(WsClient& c, const World::Vantle& v) {
  c.send(R"({"type":"subscribe","vantle_id":")" + v.id + "\"}");
  c.send(R"({"type":"typing","vantle_id":")" + v.id + R"(","text_vantle_id":")" + v.text_id + "\"}");
  c.next_of("typing");
}

Plain http_get(std::uint16_t port, const std::string& target, const WsClient::Headers& headers,
               const std::string& method) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  beast::http::request<beast::http::empty_body> req{beast::http::string_to_verb(method), target, 11};
  req.set(beast::http::field::host, "127.0.0.1");
  for (const auto& [k, v] : headers) req.insert(k, v);
  beast::http::write(s, req);
  beast::flat_buffer b;
  beast::http::response_parser<beast::http::string_body> p;
  // A response to HEAD may announce a length but has no body; without this the parser would wait
  // for one.
  p.skip(method == "HEAD");
  beast::http::read_header(s, b, p);
  Plain out{static_cast<int>(p.get().result_int()), {}};
  // After 101 the connection no longer speaks HTTP, so there is no body to read. This is why the
  // header is read on its own first.
  if (out.status != 101) {
    beast::http::read(s, b, p);
    out.body = p.get().body();
  }
  return out;
}

}  // namespace davrel::test
