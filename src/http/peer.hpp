#pragma once
// A connection's peer as a request sees it: its address, and whether it has
// gone away while the request waits.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/socket.h>
#include <cerrno>
#include <string>
#include <string_view>

namespace davrel::http {

// An IPv4 address reached over IPv6 is the IPv4 address.
inline boost::asio::ip::address unmapped(const boost::asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
  return a;
}

// The key a client's address counts under where bounds are shared per
// client: an IPv4 address as it is, an IPv6 address by its /64
// ("2001:db8:1:2::/64"), the network one subscriber is given whole, so
// that the addresses of one host or home are one client. Text that is no
// address is its own key.
inline std::string address_key(std::string_view address) {
  boost::system::error_code ec;
  const auto a = boost::asio::ip::make_address(std::string(address), ec);
  if (ec) return std::string(address);
  const auto u = unmapped(a);
  if (u.is_v4()) return u.to_string();
  return boost::asio::ip::network_v6(u.to_v6(), 64).canonical().to_string();
}

// "1.2.3.4" or "::1" (see unmapped); empty when the socket no longer knows it.
inline std::string peer_address(const boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code ec;
  const auto endpoint = socket.remote_endpoint(ec);
  if (ec) return {};
  return unmapped(endpoint.address()).to_string();
}

// Whether the client of an HTTP/1.1 connection has closed its side (or
// reset it) by now; bytes of a pipelined request show it is still there.
inline bool client_left(boost::asio::ip::tcp::socket& socket) {
  if (!socket.is_open()) return true;
  char c;
  const auto n = ::recv(socket.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// Ends when the client of an HTTP/1.1 connection closes its side while its
// request is handled. Bytes of a pipelined request show it is still there;
// as nothing more can be learnt without reading them, this then waits until
// cancelled.
inline boost::asio::awaitable<void> client_gone(boost::asio::ip::tcp::socket& socket) {
  namespace asio = boost::asio;
  auto [ec] = co_await socket.async_wait(asio::ip::tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  char c;
  const auto n = ::recv(socket.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) co_return;
  asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace davrel::http
