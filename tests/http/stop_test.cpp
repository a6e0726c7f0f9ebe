// The server's stop as the transport sees it: the listener closes, idle
// connections close, a request in hand is answered as the connection's
// last, and the stop's wait ends once every connection has.
#include "server_fixture.hpp"

#include <boost/asio/connect.hpp>

#include <chrono>
#include <thread>

using namespace davrel::http;
using namespace davrel::http::testing;
using namespace std::chrono_literals;

namespace {

// Polls `cond` for up to `limit`.
template <class Cond>
bool eventually(Cond cond, std::chrono::milliseconds limit = 3s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

bool refuses_connections(unsigned short port) {
  asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  return ec == asio::error::connection_refused;
}

}  // namespace

TEST(Stop, Http1IdleConnectionsCloseAndTheRequestInHandIsAnsweredLast) {
  auto stopper = davrel::Stopper::create();
  ServerOptions options;
  options.stopper = stopper;
  auto slow_started = std::make_shared<std::promise<void>>();
  TestServer server(options, [slow_started](Request req) -> asio::awaitable<Response> {
    if (req.path() == "/slow") slow_started->set_value();
    co_return co_await echo_service(std::move(req));
  });

  RawClient idle(server.port());
  idle.send("GET /first HTTP/1.1\r\nHost: t\r\n\r\n");
  auto first = idle.read();
  EXPECT_EQ(first.result_int(), 200);
  EXPECT_TRUE(first.keep_alive());

  // The slow handler is running when the stop begins; a second request is
  // pipelined behind it.
  RawClient busy(server.port());
  busy.send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\nGET /next HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_EQ(slow_started->get_future().wait_for(5s), std::future_status::ready);
  stopper->stop();

  EXPECT_TRUE(idle.closed_by_peer());
  auto answer = busy.read();
  EXPECT_EQ(answer.result_int(), 200);
  EXPECT_TRUE(answer.body().starts_with("GET /slow HTTP/1.1\n")) << answer.body();
  EXPECT_EQ(answer[boost::beast::http::field::connection], "close");
  EXPECT_TRUE(busy.closed_by_peer());  // the pipelined request is not served

  EXPECT_TRUE(eventually([&] { return refuses_connections(server.port()); }));
  EXPECT_TRUE(eventually([&] { return stopper->active() == 0; })) << stopper->active() << " watches left";
}

TEST(Stop, AConnectionThatHasSentNothingYetIsClosed) {
  auto stopper = davrel::Stopper::create();
  ServerOptions options;
  options.stopper = stopper;
  TestServer server(options);
  RawClient silent(server.port());
  EXPECT_TRUE(eventually([&] { return stopper->active() >= 2; }));  // the accept loop and the connection
  stopper->stop();
  EXPECT_TRUE(silent.closed_by_peer());
  EXPECT_TRUE(eventually([&] { return stopper->active() == 0; }));
}
