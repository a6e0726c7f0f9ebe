// Binding rules of the listen address text.
#include "http/server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "support/run.hpp"

namespace davrel::http {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

Result<tcp::acceptor, std::string> bind_now(asio::io_context& io, std::string text) {
  return test::block_on(io, bind_listener(io.get_executor(), std::move(text)));
}

TEST(Listener, NumericAndNamedAddresses) {
  asio::io_context io;
  auto v4 = bind_now(io, "127.0.0.1:0");
  ASSERT_TRUE(v4) << v4.error();
  EXPECT_EQ(v4->local_endpoint().address().to_string(), "127.0.0.1");
  EXPECT_NE(v4->local_endpoint().port(), 0);  // port 0: the system picks one

  // A name goes through the resolver; the first address that binds wins.
  auto named = bind_now(io, "localhost:0");
  ASSERT_TRUE(named) << named.error();
  EXPECT_TRUE(named->local_endpoint().address().is_loopback());

  // Bracketed IPv6, where the host has an IPv6 loopback at all.
  auto v6 = bind_now(io, "[::1]:0");
  if (v6) EXPECT_EQ(v6->local_endpoint().address().to_string(), "::1");
  else EXPECT_NE(v6.error().find("address"), std::string::npos) << v6.error();

  // Address reuse is on for the listener.
  asio::socket_base::reuse_address reuse;
  v4->get_option(reuse);
  EXPECT_TRUE(reuse.value());
}

TEST(Listener, Failures) {
  asio::io_context io;
  auto first = bind_now(io, "127.0.0.1:0");
  ASSERT_TRUE(first);
  auto port = std::to_string(first->local_endpoint().port());

  auto in_use = bind_now(io, "127.0.0.1:" + port);
  ASSERT_FALSE(in_use);
  EXPECT_NE(in_use.error().find("in use"), std::string::npos) << in_use.error();

  // The same, through the resolver: the last bind error is reported.
  auto in_use_named = bind_now(io, "localhost:" + port);
  if (!in_use_named) EXPECT_FALSE(in_use_named.error().empty());

  auto unknown = bind_now(io, "no-such-host.invalid:8080");
  ASSERT_FALSE(unknown);
  EXPECT_FALSE(unknown.error().empty());

  for (std::string text : {"127.0.0.1", "localhost:port", "127.0.0.1:70000"}) {
    auto r = bind_now(io, text);
    EXPECT_FALSE(r) << text;
  }
}

}  // namespace
}  // namespace davrel::http
