// The bound on connections held at once: at it the accept loop pauses and
// new connections wait in the listener's backlog; one is taken as soon as
// another ends, and the server's stop still ends a loop that waits.
#include "server_fixture.hpp"

#include <boost/asio/redirect_error.hpp>

#include <poll.h>

#include <chrono>
#include <memory>
#include <thread>

using namespace davrel::http;
using namespace davrel::http::testing;
using namespace std::chrono_literals;

namespace {

template <class Cond>
bool eventually(Cond cond, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

// Whether anything (an answer, or the end) comes from the server within
// `wait`.
bool hears_within(RawClient& c, std::chrono::milliseconds wait) {
  pollfd p{c.socket().native_handle(), POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
}

}  // namespace

TEST(ConnectionBound, ConnectionsBeyondTheBoundWaitUntilOneEndsAndTheStopEndsTheWait) {
  auto stopper = davrel::Stopper::create();
  ServerOptions options;
  options.stopper = stopper;
  options.max_connections = 2;
  TestServer server(options);

  auto first = std::make_unique<RawClient>(server.port());
  RawClient second(server.port());
  for (RawClient* c : {first.get(), &second}) {
    c->send("GET /held HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(c->read().result_int(), 200);
  }

  // The third connection is made (the kernel's backlog holds it) but not
  // served while two are open.
  RawClient third(server.port());
  third.send("GET /third HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_FALSE(hears_within(third, 500ms)) << "a connection beyond the bound was served";

  // One ends: the waiting connection is taken and answered.
  first.reset();
  auto answer = third.read();
  EXPECT_EQ(answer.result_int(), 200);
  EXPECT_TRUE(answer.body().starts_with("GET /third HTTP/1.1\n")) << answer.body();

  // At the bound again; the stop ends the waiting loop, and with it every
  // watch once the idle connections close.
  RawClient fourth(server.port());
  fourth.send("GET /fourth HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_FALSE(hears_within(fourth, 200ms));
  stopper->stop();
  EXPECT_TRUE(second.closed_by_peer());
  EXPECT_TRUE(third.closed_by_peer());
  EXPECT_TRUE(eventually([&] { return stopper->active() == 0; })) << stopper->active() << " watches left";
}

// An upgraded connection leaves its HTTP task at the hand-over (as the
// WebSocket gateway's does) and still holds its place until it ends.
TEST(ConnectionBound, AnUpgradedConnectionKeepsItsPlaceAfterTheHandOver) {
  auto stopper = davrel::Stopper::create();
  ServerOptions options;
  options.stopper = stopper;
  options.max_connections = 1;
  Service svc = [](Request req) -> asio::awaitable<Response> {
    if (req.path() != "/upgrade") co_return Response::text(200, "plain");
    Response res = Response::empty(101);
    res.headers.set("connection", "upgrade");
    res.headers.set("upgrade", "echo");
    res.on_upgrade = [](std::shared_ptr<UpgradedConnection> conn) -> asio::awaitable<void> {
      // A task of its own, holding the connection until its client closes.
      auto ex = conn->socket().get_executor();
      asio::co_spawn(
          ex,
          [conn]() -> asio::awaitable<void> {
            char c;
            boost::system::error_code ec;
            co_await conn->socket().async_read_some(asio::buffer(&c, 1), asio::redirect_error(asio::use_awaitable, ec));
          },
          asio::detached);
      co_return;
    };
    co_return res;
  };
  TestServer server(options, svc);

  auto upgraded = std::make_unique<RawClient>(server.port());
  upgraded->send("GET /upgrade HTTP/1.1\r\nHost: t\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\n");
  EXPECT_EQ(upgraded->read(/*head_request=*/true).result_int(), 101);

  RawClient next(server.port());
  next.send("GET /next HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_FALSE(hears_within(next, 500ms)) << "the upgraded connection's place was given away";
  upgraded.reset();
  EXPECT_EQ(next.read().result_int(), 200);
  stopper->stop();
  EXPECT_TRUE(eventually([&] { return stopper->active() == 0; })) << stopper->active() << " watches left";
}
