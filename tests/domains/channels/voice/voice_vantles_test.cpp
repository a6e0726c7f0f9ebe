// Voice vantle management and the participant list through HTTP; the
// participants come from the voice-room registry as a real WebSocket
// client of the gateway fills it.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "domains/accounts/jwt.hpp"
#include "domains/accounts/route_groups.hpp"
#include "domains/channels/fixture.hpp"
#include "domains/channels/voice_routes.hpp"
#include "domains/realtime/gateway.hpp"
#include "domains/access/permissions.hpp"
#include "http/server.hpp"
#include "web/router.hpp"

using namespace davrel;
using namespace std::chrono_literals;
namespace perms = access::permissions;
namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {
// Tests the voice vantle routes over HTTP and runs the realtime gateway beside them as a second
// server in the same process. Both work on one application state, so a join sent through the Ws
// client appears in the answer of the participants route. The gateway is started once for the
// suite, its port is kept for the clients, and it is stopped before the harness goes. Since frames
// are handled asynchronously, a test waits for a frame from the gateway or polls the route before
// it relies on a change.
struct VoiceModule {
  static void register_routes(const app::Groups& g) { channels::voice_vantles::register_routes(g); }
};

class VoiceVantlesTest : public test::ChannelsTest<VoiceModule> {
 protected:
  // The realtime gateway on loopback, sharing the routes' application state
  // (and so its voice-room registry).
  static void SetUpTestSuite() {
    // This static function hides the base's, so the base has to be called by name, and first: the
    // state and the io_context used below come from the harness.
    ChannelsTest::SetUpTestSuite();
    auto& h = harness();
    workers_ = std::make_unique<http::IoPool>(1);
    web::Domains domains{test::AppHarness::kSiteDomain, test::AppHarness::kChatDomain, test::AppHarness::kAppDomain};
    web::Router<app::AppState> router(h.state());
    auto guarded = auth::make_guard_groups(router, domains);
    router.module("ws");
    realtime::register_routes(guarded.groups);
    // Building consumes the router, so the gateway's routes have to be registered before this.
    auto service = std::move(router).build(domains);
    auto listener = h.run(http::bind_listener(h.io().get_executor(), "127.0.0.1:0"));
    ASSERT_TRUE(listener) << listener.error();
    // Port 0 let the system pick a free port. It is read here because the listener is moved into
    // the server below.
    port_ = listener->local_endpoint().port();
    http::ServerOptions options;
    // The server gets a plain pointer; the pool stays owned by workers_ and must outlive the
    // server.
    options.workers = workers_.get();
    // Nothing waits for the server coroutine; it runs on the harness's io_context alongside the
    // tests.
    asio::co_spawn(h.io(), http::serve(std::move(*listener), std::move(service), options), asio::detached);
  }
  static void TearDownTestSuite() {
    // Frames still suspended on the worker hold the service, and through it
    // timers of the harness's io_context: they go while that context exists.
    workers_->shut_down();
    ChannelsTest::TearDownTestSuite();
    // Released last, because the server coroutine on the harness's io_context was given a raw
    // pointer to this pool.
    workers_.reset();
  }

  std::string base(const std::string& slug) { return "/api/v1/vantles/" + slug + "/voice-vantles"; }

  // The participants, or the error answer, as text.
  std::string participants(const std::string& slug, const std::string& room, const test::TestUser& u) {
    // A failure gets its status in front, as in "404 " and the error body, so one string
    // comparison covers both status and body and an error cannot pass for a list.
    auto r = get(base(slug) + "/" + room + "/participants", u);
    return r.status == 200 ? r.body : std::to_string(r.status) + " " + r.body;
  }
  // Polls the route until it answers `want` (the registry changes as the
  // gateway handles frames).
  bool eventually(const std::function<std::string()>& read, const std::string& want) {
    // A hundred tries with 50 ms between them give the gateway about five seconds, plus the time
    // of the requests. When they run out, the route is read once more for the failure message.
    for (int i = 0; i < 100; ++i) {
      if (read() == want) return true;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "last answer: " << read();
    return false;
  }

  static inline std::unique_ptr<http::IoPool> workers_;
  static inline std::uint16_t port_ = 0;
};

// A blocking WebSocket client of the gateway.
class Ws {
 public:
  // Connects over TCP and then upgrades to a WebSocket, identifying the user by an access token in
  // the query string. The token is signed with the harness's secret so that the gateway accepts
  // it.
  Ws(std::uint16_t port, const test::TestUser& u) : ws_(io_) {
    ws_.next_layer().connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    auto token = *auth::jwt::create_access_token(u.id, u.username, u.email, test::AppHarness::kJwtSecret);
    ws_.handshake("127.0.0.1", "/api/v1/ws/connect?token=" + token);
  }
  // Returns once the frame is written, not once the gateway has acted on it; callers need
  // next_of() or eventually() before they check an effect.
  void send(const boost::json::object& o) { ws_.write(asio::buffer(boost::json::serialize(o))); }
  // Frames until one of this type.
  boost::json::object next_of(const std::string& type) {
    // Frames of other types are dropped for good, and the read has no time limit, so ask only for
    // a type the gateway is sure to send.
    for (;;) {
      beast::flat_buffer buf;
      ws_.read(buf);
      auto v = boost::json::parse(beast::buffers_to_string(buf.data())).as_object();
      if (v.at("type").as_string() == type) return v;
    }
  }
  void close() { ws_.close(beast::websocket::close_code::normal); }

 private:
  // Declared before the stream, which is built on it and must be destroyed first. It is never run,
  // as blocking calls do not need that.
  asio::io_context io_;
  beast::websocket::stream<asio::ip::tcp::socket> ws_;
};
}  // namespace

TEST_F(VoiceVantlesTest, ManagementFollowsTheGateTheNameRuleAndThePatchTable) {
  auto owner = user("vown"), manager = user("vmgr"), plain = user("vpln");
  const auto slug = unique("voice");
  auto v = vantle(owner, slug);
  add_member(v, manager);
  add_member(v, plain);
  grant(v, manager, perms::MANAGE_VOICE_VANTLES);
  auto sec = section(v), sec2 = section(v);

  // Only the name is given, so the answer shows the defaults: no section, user_limit 0 and
  // position 0.
  auto r = send("POST", base(slug), manager, R"({"name":"lounge"})");
  ASSERT_EQ(r.status, 201) << r.body;
  const auto id = std::string(boost::json::parse(r.body).at("id").as_string());
  EXPECT_EQ(r.body, boost::json::serialize(boost::json::object{
                        {"id", id}, {"vantle_id", v}, {"section_id", nullptr}, {"name", "lounge"}, {"user_limit", 0},
                        {"position", 0}}));
  // The slots are name, section_id, user_limit and position, so -5 is the limit and -1 the
  // position. A negative limit is kept as sent.
  r = send("POST", base(slug), owner, R"(["stage",")" + sec + R"(",-5,-1])");
  ASSERT_EQ(r.status, 201) << r.body;
  const auto stage = std::string(boost::json::parse(r.body).at("id").as_string());
  EXPECT_EQ(boost::json::parse(r.body).at("user_limit").as_int64(), -5);

  struct Refusal {
    const test::TestUser* who;
    std::string slug, body;
    int status;
    std::string error;
  };
  // The same order of checks as for text vantles: an unknown vantle before the permission, the
  // permission before the name. The no-break space must count as blank, and the section belongs to
  // another vantle.
  for (const auto& c : std::vector<Refusal>{
           {&plain, slug, R"({"name":""})", 403, "Requires MANAGE_VOICE_VANTLES permission"},
           {&plain, "no-" + slug, R"({"name":"x"})", 404, "Vantle not found"},
           {&manager, slug, R"({"name":" \u00a0 "})", 400, "Name must be 1-100 characters"},
           {&manager, slug, R"({"name":"x","section_id":")" + section(vantle(owner, unique("vother"))) + "\"}", 400,
            "Section not found"}}) {
    auto res = send("POST", base(c.slug), *c.who, c.body);
    EXPECT_EQ(res.status, c.status) << c.body;
    EXPECT_EQ(res.body, error_body(c.error)) << c.body;
  }
  // A fraction does not fit the integer field.
  EXPECT_EQ(send("POST", base(slug), manager, R"({"name":"x","user_limit":1.5})").status, 422);

  auto row = [&] {
    return scalar("SELECT name || '|' || COALESCE(section_id::text, '-') || '|' || user_limit || '|' || position "
                  "FROM voice_vantles WHERE id = '" + id + "'");
  };
  struct Case {
    std::string body, answer, row;
  };
  // Each row continues from the state the last one left. Null keeps user_limit at -5 but clears
  // section_id, and the refused blank name must leave the row as it was.
  for (const auto& c : std::vector<Case>{
           {"{}", message_body("No changes"), "lounge|-|0|0"},
           {R"({"section_id":")" + sec + R"(","user_limit":-5})", message_body("Voice vantle updated"), "lounge|" + sec + "|-5|0"},
           {R"({"user_limit":null,"position":3})", message_body("Voice vantle updated"), "lounge|" + sec + "|-5|3"},
           {R"({"section_id":")" + sec2 + "\"}", message_body("Voice vantle updated"), "lounge|" + sec2 + "|-5|3"},
           {R"({"name":"hall","section_id":null})", message_body("Voice vantle updated"), "hall|-|-5|3"},
           {R"({"name":"   "})", error_body("Name must be 1-100 characters"), "hall|-|-5|3"}}) {
    EXPECT_EQ(send("PATCH", base(slug) + "/" + id, manager, c.body).body, c.answer) << c.body;
    EXPECT_EQ(row(), c.row) << c.body;
  }

  // The list, in position order.
  r = get(base(slug), plain);
  ASSERT_EQ(r.status, 200);
  auto list = boost::json::parse(r.body).as_array();
  ASSERT_EQ(list.size(), 2u);
  // The stage was created second but has position -1, while the first room was moved to 3 by the
  // patches, so position decides and not creation.
  EXPECT_EQ(list[0].at("id").as_string(), stage);
  EXPECT_EQ(list[1].at("id").as_string(), id);

  // The owner owns this other vantle too, so "not found" comes from the slug in the path and not
  // from a lack of rights.
  auto foreign = voice_vantle(vantle(owner, unique("vforeign")));
  EXPECT_EQ(send("PATCH", base(slug) + "/" + foreign, owner, "{}").body, error_body("Voice vantle not found"));
  EXPECT_EQ(del(base(slug) + "/" + foreign, owner).body, error_body("Voice vantle not found"));
  EXPECT_EQ(del(base(slug) + "/" + id, plain).body, error_body("Requires MANAGE_VOICE_VANTLES permission"));
  EXPECT_EQ(del(base(slug) + "/" + id, manager).body, message_body("Voice vantle deleted"));
  // A repeated delete finds nothing and must say so, not report success again.
  EXPECT_EQ(del(base(slug) + "/" + id, manager).body, error_body("Voice vantle not found"));
}

TEST_F(VoiceVantlesTest, PrivateVantlesListToMembersOnly) {
  auto owner = user("pown"), member = user("pmem"), outsider = user("pout");
  const auto open = unique("vopen"), closed = unique("vclosed");
  auto o = vantle(owner, open);
  auto c = vantle(owner, closed, false);
  add_member(c, member);
  auto open_room = voice_vantle(o), closed_room = voice_vantle(c);

  EXPECT_EQ(get(base(open), outsider).status, 200);
  // An outsider may read the participants of an open vantle, just like its list; the private one
  // below refuses both in the same words.
  EXPECT_EQ(participants(open, open_room, outsider), "[]");
  EXPECT_EQ(get(base(closed), member).status, 200);
  EXPECT_EQ(participants(closed, closed_room, member), "[]");
  EXPECT_EQ(get(base(closed), outsider).body, error_body("Not a member of this vantle"));
  EXPECT_EQ(participants(closed, closed_room, outsider), "403 " + error_body("Not a member of this vantle"));
}

TEST_F(VoiceVantlesTest, ParticipantsAreWhoTheGatewayHasInTheRoom) {
  auto owner = user("rown"), guest = user("rgst");
  const auto slug = unique("room");
  auto v = vantle(owner, slug);
  auto ov = vantle(owner, unique("room-other"));
  auto room = voice_vantle(v), other_room = voice_vantle(ov);
  // The guest is never made a member; the vantle is open, so reading must work anyway.
  auto read = [&] { return participants(slug, room, guest); };

  EXPECT_EQ(read(), "[]");
  // An id that exists nowhere and a room of another vantle get the same 404, while an unknown slug
  // is reported as the vantle missing. A malformed id is a 400.
  EXPECT_EQ(participants(slug, Uuid::random_v4().to_string(), guest), "404 " + error_body("Voice vantle not found"));
  EXPECT_EQ(participants(slug, other_room, guest), "404 " + error_body("Voice vantle not found"));
  EXPECT_EQ(participants("no-" + slug, room, guest), "404 " + error_body("Vantle not found"));
  EXPECT_EQ(get(base(slug) + "/nope/participants", guest).status, 400);

  Ws ws(port_, owner);
  ws.send({{"type", "voice_join"}, {"vantle_id", v}, {"voice_vantle_id", room}});
  // Waits until the gateway has reported the new voice state, so the read below can compare at
  // once without polling.
  ws.next_of("voice_state");
  // The whole expected list, one participant with the keys in answer order; only the muted flag
  // varies.
  auto entry = [&](bool muted) {
    return boost::json::serialize(boost::json::array{boost::json::object{{"user_id", owner.id.to_string()},
                                                                         {"username", owner.username},
                                                                         {"muted", muted},
                                                                         {"deafened", false},
                                                                         {"screen_sharing", false},
                                                                         {"camera_on", false}}});
  };
  EXPECT_EQ(read(), entry(false));
  ws.send({{"type", "voice_mute"}, {"voice_vantle_id", room}, {"muted", true}});
  // No frame is awaited after the mute, so the change is polled for.
  EXPECT_TRUE(eventually(read, entry(true)));
  // Another vantle's room id names no room here, even when someone is in it.
  ws.send({{"type", "voice_join"}, {"vantle_id", ov}, {"voice_vantle_id", other_room}});
  ws.next_of("voice_state");
  EXPECT_EQ(participants(slug, other_room, guest), "404 " + error_body("Voice vantle not found"));

  ws.close();
  // The second join or the close may be what emptied this room; the poll asks only for the final
  // state.
  EXPECT_TRUE(eventually(read, "[]"));
}
