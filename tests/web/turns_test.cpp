// Every client its own turn: a client's handlers beyond its bound wait in
// its own line (never delaying another client), past the line's bound they
// are refused with 429, one whose client left gives its place back, and the
// client is its account, its address, or the address a trusted proxy names.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <map>

#include "common/client_executor.hpp"
#include "web/harness.hpp"
#include "web/turns.hpp"

using namespace webtest;
namespace asio = boost::asio;

namespace {

struct Item {
  std::string name;
};
BOOST_DESCRIBE_STRUCT(Item, (), (name))

// The handlers running now, each until the test ends it, and the client
// each ran for (its executor's).
std::deque<std::shared_ptr<asio::steady_timer>> g_held;
std::vector<std::optional<std::uint64_t>> g_ran_for;
std::vector<davrel::ClientSlot*> g_slots;  // the slot each handler ran on

awaitable<AppResult<Item>> hold(web::Path<std::string> name) {
  auto ex = co_await asio::this_coro::executor;
  g_ran_for.push_back(davrel::client_of(ex));
  g_slots.push_back(davrel::slot_of(ex));
  auto gate = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  g_held.push_back(gate);
  co_await gate->async_wait(asio::as_tuple(asio::use_awaitable));
  co_return Item{*name};
}

// An answer whose rest is streamed: a stream that says on whose behalf it
// ran and puts "]".
awaitable<AppResult<http::Response>> streamed() {
  auto r = http::Response::json(200, "[");
  r.stream = [](http::BodySink& sink) -> awaitable<bool> {
    g_ran_for.push_back(davrel::client_of(co_await asio::this_coro::executor));
    co_return co_await sink.put("]");
  };
  co_return r;
}

struct Collect : http::BodySink {
  std::string got;
  awaitable<bool> put(std::string_view bytes) override {
    got += bytes;
    co_return true;
  }
};

class ClientTurns : public ::testing::Test {
 protected:
  ClientTurns() {
    g_held.clear();
    g_ran_for.clear();
    g_slots.clear();
    web::Router<TestState> router(TestState{}, web::TurnOptions{.per_client = 8, .waiting_per_client = 2});
    router.group("public").get("/hold/{name}", DAVREL_HANDLER(hold)).get("/streamed", DAVREL_HANDLER(streamed));
    service_ = std::move(router).build({});
  }
  ~ClientTurns() override {
    while (!g_held.empty()) end_one(0);
  }

  // Sends a request from `peer`; its answer lands in answers_[index].
  std::size_t send(std::string peer, std::string name, std::function<awaitable<void>()> gone = {}) {
    return send_to(std::move(peer), "/hold/" + name, std::move(gone));
  }
  std::size_t send_to(std::string peer, std::string target, std::function<awaitable<void>()> gone = {},
                      std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto req = request("GET", std::move(target));
    for (auto& [name, value] : headers) req.headers.add(std::move(name), std::move(value));
    req.peer = std::move(peer);
    req.client_gone = std::move(gone);
    const std::size_t i = answers_.size();
    answers_.emplace_back();
    asio::co_spawn(
        io_,
        [this, i, r = std::move(req)]() mutable -> awaitable<void> { answers_[i] = co_await service_(std::move(r)); },
        asio::detached);
    settle();
    return i;
  }
  void settle() {
    io_.restart();
    io_.poll();
  }
  // Ends the handler that started `k`-th among those still running.
  void end_one(std::size_t k) {
    g_held[k]->cancel();
    g_held.erase(g_held.begin() + static_cast<std::ptrdiff_t>(k));
    settle();
  }

  asio::io_context io_;
  http::Service service_;
  std::deque<std::optional<http::Response>> answers_;
};

TEST_F(ClientTurns, AClientsBurstWaitsInItsOwnLineAndDelaysNoOtherClient) {
  for (int i = 0; i < 8; ++i) send("10.0.0.1", "a" + std::to_string(i));
  ASSERT_EQ(g_held.size(), 8u);
  const auto ninth = send("10.0.0.1", "a8");
  EXPECT_EQ(g_held.size(), 8u) << "a client ran more handlers than its bound";
  EXPECT_FALSE(answers_[ninth]);

  const auto other = send("10.0.0.2", "b");
  ASSERT_EQ(g_held.size(), 9u) << "another client waited behind the busy one";
  end_one(8);
  ASSERT_TRUE(answers_[other]);
  EXPECT_EQ(answers_[other]->status, 200);
  EXPECT_FALSE(answers_[ninth]) << "another client's end gave the busy one a place";

  end_one(0);  // one of the first client's ends: its ninth runs
  ASSERT_EQ(g_held.size(), 8u);
  end_one(7);
  ASSERT_TRUE(answers_[ninth]);
  EXPECT_EQ(answers_[ninth]->body, R"({"name":"a8"})");

  // Each handler ran on behalf of its client, where the pool can see it.
  const auto a = web::client_hash("10.0.0.1");
  const auto b = web::client_hash("10.0.0.2");
  ASSERT_EQ(g_ran_for.size(), 10u);
  EXPECT_EQ(g_ran_for[0], a);
  EXPECT_EQ(g_ran_for[8], b);
  EXPECT_EQ(g_ran_for[9], a);
}

TEST_F(ClientTurns, PastTheWaitingBoundAClientIsAnswered429AtOnce) {
  for (int i = 0; i < 10; ++i) send("10.0.0.1", "a" + std::to_string(i));  // 8 run, 2 wait
  const auto refused = send("10.0.0.1", "a10");
  ASSERT_TRUE(answers_[refused]) << "a request past the bound waited";
  EXPECT_EQ(answers_[refused]->status, 429);
  EXPECT_EQ(answers_[refused]->headers.get("retry-after"), "1");
  EXPECT_EQ(answers_[refused]->headers.get("content-type"), "application/json");
  EXPECT_NE(answers_[refused]->body.find("\"error\":"), std::string::npos) << answers_[refused]->body;
  // The line's bound is the client's: another client still runs.
  send("10.0.0.2", "b");
  EXPECT_EQ(g_held.size(), 9u);
}

TEST_F(ClientTurns, AClientThatLeavesWhileWaitingGivesItsPlaceBack) {
  for (int i = 0; i < 8; ++i) send("10.0.0.1", "a" + std::to_string(i));
  asio::steady_timer left(io_, asio::steady_timer::time_point::max());
  const auto leaving = send("10.0.0.1", "leaving", [&left]() -> awaitable<void> {
    co_await left.async_wait(asio::as_tuple(asio::use_awaitable));
  });
  const auto staying = send("10.0.0.1", "staying");
  ASSERT_FALSE(answers_[leaving]);
  left.cancel();  // the client goes away
  settle();
  ASSERT_TRUE(answers_[leaving]);
  EXPECT_EQ(answers_[leaving]->status, 503);
  // Its place in line is free again: one more waits rather than being refused.
  const auto another = send("10.0.0.1", "another");
  EXPECT_FALSE(answers_[another]);
  // The next place goes to the one behind it, not to the one that left.
  end_one(0);
  ASSERT_EQ(g_held.size(), 8u);
  end_one(7);
  ASSERT_TRUE(answers_[staying]);
  EXPECT_EQ(answers_[staying]->body, R"({"name":"staying"})");
  for (const auto& r : g_ran_for) EXPECT_TRUE(r);
  EXPECT_EQ(g_ran_for.size(), 10u) << "the handler of a client that left ran";
}

TEST_F(ClientTurns, AStreamedAnswerHoldsItsTurnUntilItsStreamEnds) {
  for (int i = 0; i < 8; ++i) send_to("10.0.0.1", "/streamed");
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(answers_[i] && answers_[i]->stream);
  const auto ninth = send("10.0.0.1", "a8");
  EXPECT_TRUE(g_held.empty()) << "a client's streams in progress left it more handlers";

  Collect sink;
  std::optional<bool> whole;
  asio::co_spawn(
      io_, [&]() -> awaitable<void> { whole = co_await answers_[0]->stream(sink); }, asio::detached);
  settle();
  EXPECT_EQ(whole, true);
  EXPECT_EQ(sink.got, "]");
  ASSERT_EQ(g_ran_for.size(), 2u);  // the stream, then the ninth
  EXPECT_EQ(g_ran_for[0], web::client_hash("10.0.0.1")) << "the stream ran for no client";
  EXPECT_EQ(g_held.size(), 1u) << "the stream's end did not give its turn back";
  EXPECT_FALSE(answers_[ninth]);

  // An answer dropped before its stream ran (HEAD, a closed connection)
  // gives its turn back too.
  const auto tenth = send("10.0.0.1", "a9");
  EXPECT_EQ(g_held.size(), 1u);
  answers_[1].reset();
  settle();
  EXPECT_EQ(g_held.size(), 2u);
  EXPECT_FALSE(answers_[tenth]);
}

// On a connection's own slot (as the server runs every connection and
// stream), a handler runs right there with its client named in the slot,
// and the slot names nobody once the handler is done.
TEST_F(ClientTurns, AHandlerOnAConnectionsSlotNamesItsClientThereUntilItEnds) {
  davrel::ClientSlot::Lease slot;
  std::optional<http::Response> answer;
  auto req = request("GET", "/hold/a");
  req.peer = "10.0.0.1";
  asio::co_spawn(
      davrel::ClientIoExecutor(io_.get_executor(), slot.get()),
      [&, r = std::move(req)]() mutable -> awaitable<void> {
        g_slots.push_back(davrel::slot_of(co_await asio::this_coro::executor));
        answer = co_await service_(std::move(r));
      },
      asio::detached);
  settle();
  ASSERT_EQ(g_held.size(), 1u);
  ASSERT_EQ(g_slots.size(), 2u);  // the caller's, then the handler's
  EXPECT_EQ(g_slots[1], slot.get()) << "the handler left its connection's slot";
  EXPECT_EQ(slot.get()->client.load(), web::client_hash("10.0.0.1"));
  end_one(0);
  ASSERT_TRUE(answer);
  EXPECT_EQ(slot.get()->client.load(), 0u) << "the slot still names the client after its handler";
}

// The table of clients holds only clients with work in hand.
TEST(Turns, IdleClientsAreForgotten) {
  asio::io_context io;
  web::Turns turns(web::TurnOptions{.per_client = 1, .waiting_per_client = 4});
  std::optional<web::Turns::Turn> held;
  std::optional<std::variant<web::Turns::Turn, web::Turns::NoTurn>> waiting;
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        auto t = co_await turns.take("k", {});
        held.emplace(std::get<web::Turns::Turn>(std::move(t)));
        waiting.emplace(co_await turns.take("k", {}));
      },
      asio::detached);
  io.poll();
  ASSERT_TRUE(held);
  EXPECT_FALSE(waiting);
  EXPECT_EQ(turns.clients(), 1u);
  held.reset();
  io.restart();
  io.poll();
  ASSERT_TRUE(waiting);
  ASSERT_TRUE(std::holds_alternative<web::Turns::Turn>(*waiting));
  waiting.reset();
  EXPECT_EQ(turns.clients(), 0u);
}

// A place handed to a request whose client leaves at that moment goes on
// to the next in line rather than being lost.
TEST(Turns, APlaceHandedToALeavingClientGoesOn) {
  asio::io_context io;
  web::Turns turns(web::TurnOptions{.per_client = 1, .waiting_per_client = 4});
  auto held = turns.try_take("k");
  ASSERT_TRUE(held);
  asio::steady_timer leave(io, asio::steady_timer::time_point::max());
  std::optional<std::variant<web::Turns::Turn, web::Turns::NoTurn>> leaving, next;
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        leaving.emplace(co_await turns.take("k", [&]() -> awaitable<void> {
          co_await leave.async_wait(asio::as_tuple(asio::use_awaitable));
          held.reset();  // the place is handed over as the client leaves
        }));
      },
      asio::detached);
  asio::co_spawn(
      io, [&]() -> awaitable<void> { next.emplace(co_await turns.take("k", {})); }, asio::detached);
  io.poll();
  ASSERT_FALSE(leaving);
  ASSERT_FALSE(next);
  leave.cancel();
  io.restart();
  io.poll();
  ASSERT_TRUE(leaving);
  ASSERT_TRUE(std::holds_alternative<web::Turns::NoTurn>(*leaving));
  EXPECT_EQ(std::get<web::Turns::NoTurn>(*leaving), web::Turns::NoTurn::gone);
  ASSERT_TRUE(next) << "the place was lost";
  EXPECT_TRUE(std::holds_alternative<web::Turns::Turn>(*next));
  next.reset();
  EXPECT_EQ(turns.clients(), 0u);
}

// A caller's credentials name its account on a public route too, so that
// its requests from many addresses share one account's turns; credentials
// that do not check out leave each address its own client. A probe route
// takes no turn at all.
class AccountTurns : public ClientTurns {
 protected:
  AccountTurns() {
    web::TurnOptions options{.per_client = 1, .waiting_per_client = 4};
    options.identify = [](const http::Request& req) -> awaitable<std::optional<std::string>> {
      if (req.headers.get("authorization") == std::optional<std::string_view>("Bearer good"))
        co_return std::string("u-1");
      co_return std::nullopt;
    };
    web::Router<TestState> router(TestState{}, std::move(options));
    auto& pub = router.group("public");
    pub.get("/hold/{name}", DAVREL_HANDLER(hold));
    pub.without_turns().get("/probe/{name}", DAVREL_HANDLER(hold));
    service_ = std::move(router).build({});
  }
  std::size_t send_with(std::string peer, std::string target, std::string authorization) {
    return send_to(std::move(peer), std::move(target), {}, {{"authorization", std::move(authorization)}});
  }
};

TEST_F(AccountTurns, APublicRouteTakesTheTurnOfTheAccountItsCredentialsName) {
  send_with("198.51.100.1", "/hold/a", "Bearer good");
  send_with("198.51.100.2", "/hold/b", "Bearer good");
  EXPECT_EQ(g_held.size(), 1u) << "one account from two addresses ran two handlers past its one turn";
  // A token that does not check out chooses no key: each address is its own.
  send_with("198.51.100.3", "/hold/c", "Bearer forged");
  send_with("198.51.100.4", "/hold/d", "Bearer forged");
  EXPECT_EQ(g_held.size(), 3u);
  ASSERT_EQ(g_ran_for.size(), 3u);
  EXPECT_EQ(g_ran_for[0], web::client_hash("account:u-1"));
  EXPECT_EQ(g_ran_for[1], web::client_hash("198.51.100.3"));
  // The probe answers at once although its address's one turn is taken.
  send_with("198.51.100.3", "/probe/p", "");
  EXPECT_EQ(g_held.size(), 4u) << "the probe waited for a client turn";
  end_one(0);
  EXPECT_EQ(g_held.size(), 4u) << "the account's waiting request did not take its turn";
  while (!g_held.empty()) end_one(0);
  for (const auto& a : answers_) {
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
  }
}

struct ProxyCase {
  const char* what;
  std::string peer;
  std::vector<std::string> forwarded;  // x-forwarded-for lines, in order
  std::string want;
};

TEST(ClientAddress, TrustedProxiesNameTheClientOthersDoNot) {
  auto proxies = web::TrustedProxies::parse(" 10.0.0.0/8, 192.0.2.1 ,fd00::/8,");
  ASSERT_TRUE(proxies) << proxies.error();
  const std::vector<ProxyCase> cases = {
      {"no header", "203.0.113.9", {}, "203.0.113.9"},
      {"untrusted peer's header is ignored", "203.0.113.9", {"198.51.100.1"}, "203.0.113.9"},
      {"trusted peer names the client", "10.1.2.3", {"198.51.100.1"}, "198.51.100.1"},
      {"single trusted address", "192.0.2.1", {"198.51.100.1"}, "198.51.100.1"},
      {"right-most, not what the client wrote", "10.1.2.3", {"6.6.6.6, 198.51.100.1"}, "198.51.100.1"},
      {"trusted hops are skipped", "10.1.2.3", {"198.51.100.1, 10.9.9.9,192.0.2.1"}, "198.51.100.1"},
      {"several lines read as one list", "10.1.2.3", {"6.6.6.6", "198.51.100.1, 10.9.9.9"}, "198.51.100.1"},
      {"ports and brackets", "10.1.2.3", {"198.51.100.1:4711"}, "198.51.100.1"},
      {"IPv6 with port", "10.1.2.3", {"[2001:db8::7]:443"}, "2001:db8::7"},
      {"IPv6 bare, trusted IPv6 peer", "fd00::1", {"2001:db8::7"}, "2001:db8::7"},
      {"IPv4 over IPv6", "::ffff:10.1.2.3", {"::ffff:198.51.100.1"}, "198.51.100.1"},
      {"garbage: the hop that wrote it", "10.1.2.3", {"unknown, 10.9.9.9"}, "10.9.9.9"},
      {"only trusted hops: the farthest", "10.1.2.3", {"10.9.9.9, 10.8.8.8"}, "10.9.9.9"},
      {"trusted peer, no header", "10.1.2.3", {}, "10.1.2.3"},
  };
  const std::vector<ProxyCase> forwarded = {
      {"forwarded names the client", "10.1.2.3", {"for=198.51.100.1;proto=https"}, "198.51.100.1"},
      {"forwarded: right-most untrusted", "10.1.2.3", {"for=6.6.6.6, for=198.51.100.1;by=10.9.9.9"}, "198.51.100.1"},
      {"forwarded: quoted IPv6 with port", "10.1.2.3", {"For=\"[2001:db8::7]:4711\""}, "2001:db8::7"},
      {"forwarded: trusted hops skipped", "10.1.2.3", {"for=198.51.100.1", "for=10.9.9.9"}, "198.51.100.1"},
      {"forwarded: obfuscated is the hop that wrote it", "10.1.2.3", {"for=_hidden, for=10.9.9.9"}, "10.9.9.9"},
      {"forwarded: untrusted peer ignored", "203.0.113.9", {"for=198.51.100.1"}, "203.0.113.9"},
  };
  for (const auto& c : forwarded) {
    auto req = request("GET", "/");
    req.peer = c.peer;
    for (const auto& line : c.forwarded) req.headers.add("forwarded", line);
    EXPECT_EQ(web::client_address(req, *proxies), c.want) << c.what;
  }
  {
    // Both: x-forwarded-for, which nearly every proxy appends to, is read.
    auto req = request("GET", "/", {{"forwarded", "for=6.6.6.6"}, {"x-forwarded-for", "198.51.100.1"}});
    req.peer = "10.1.2.3";
    EXPECT_EQ(web::client_address(req, *proxies), "198.51.100.1");
  }
  // An IPv6 client is its /64: its host picks any address in it at will.
  for (const auto& [peer, key] : std::vector<std::pair<std::string, std::string>>{
           {"2001:db8:1:2:aaaa::1", "2001:db8:1:2::/64"},
           {"2001:db8:1:2:bbbb::9", "2001:db8:1:2::/64"},
           {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
           {"::ffff:198.51.100.7", "198.51.100.7"},
           {"198.51.100.7", "198.51.100.7"}}) {
    auto req = request("GET", "/");
    req.peer = peer;
    EXPECT_EQ(web::client_key(req, web::TrustedProxies{}), key) << peer;
    EXPECT_EQ(web::client_key(req, *proxies), key) << peer << " (with proxies listed)";
  }
  for (const auto& c : cases) {
    auto req = request("GET", "/");
    req.peer = c.peer;
    for (const auto& line : c.forwarded) req.headers.add("x-forwarded-for", line);
    EXPECT_EQ(web::client_address(req, *proxies), c.want) << c.what;
  }
  // None trusted (the default): the peer, whatever the header says.
  auto req = request("GET", "/", {{"x-forwarded-for", "198.51.100.1"}});
  req.peer = "10.1.2.3";
  EXPECT_EQ(web::client_address(req, web::TrustedProxies{}), "10.1.2.3");
  // A signed-in caller is its account, wherever it comes from.
  req.extensions.insert(web::ClientAccount{"u-1"});
  EXPECT_EQ(web::client_key(req, *proxies), "account:u-1");
}

TEST(ClientAddress, TrustedProxiesRefuseWhatIsNoAddressOrNetwork) {
  for (const char* bad : {"10.0.0.0/33", "proxy.local", "10.0.0.1/8x", "::1/129", "1.2.3"})
    EXPECT_FALSE(web::TrustedProxies::parse(bad)) << bad;
  EXPECT_TRUE(web::TrustedProxies::parse("")->empty());
}

}  // namespace
