// What a request learns of its client from the transport: the peer's
// address, and, while it is handled, when the client goes away (the turns
// give a departed client's place in line back by it).
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>

#include "http/peer.hpp"
#include "http/server_fixture.hpp"

namespace davrel::http::testing {
namespace {

TEST(Peer, RequestsCarryThePeersAddressAndLearnWhenTheClientLeaves) {
  auto peer = std::make_shared<std::promise<std::string>>();
  auto gone = std::make_shared<std::promise<void>>();
  TestServer server({}, [peer, gone](Request req) -> asio::awaitable<Response> {
    peer->set_value(req.peer);
    if (!req.client_gone) co_return Response::empty(500);
    co_await req.client_gone();
    gone->set_value();
    co_return Response::empty(200);
  });
  std::optional<RawClient> c(std::in_place, server.port());
  c->send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
  auto address = peer->get_future();
  ASSERT_EQ(address.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(address.get(), "127.0.0.1");
  auto left = gone->get_future();
  EXPECT_EQ(left.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
      << "the client counted as gone while still connected";
  c.reset();  // the client closes its connection
  EXPECT_EQ(left.wait_for(std::chrono::seconds(5)), std::future_status::ready)
      << "the client's departure was never seen";
}

TEST(Peer, AnAddressCountsAsItsClientAndIPv6ByItsSlash64) {
  struct Case {
    const char* address;
    const char* key;
  };
  for (const auto& [address, key] : {
           Case{"127.0.0.1", "127.0.0.1"},
           Case{"::ffff:10.1.2.3", "10.1.2.3"},  // IPv4 reached over IPv6
           Case{"2001:db8:1:2:aaaa::1", "2001:db8:1:2::/64"},
           Case{"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
           Case{"2001:db8:1:3::1", "2001:db8:1:3::/64"},
           Case{"::1", "::/64"},
           Case{"", ""},
           Case{"not an address", "not an address"},
       }) {
    EXPECT_EQ(address_key(address), key) << address;
  }
}

}  // namespace
}  // namespace davrel::http::testing
