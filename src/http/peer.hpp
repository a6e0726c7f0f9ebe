#pragma once
// The address of a connection's peer, as a request carries it.
#include <boost/asio/ip/tcp.hpp>

#include <string>

namespace davrel::http {

// "1.2.3.4" or "::1"; an IPv4 peer reached over an IPv6 socket as the IPv4
// address; empty when the socket no longer knows it.
inline std::string peer_address(const boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code ec;
  auto a = socket.remote_endpoint(ec).address();
  if (ec) return {};
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6()).to_string();
  return a.to_string();
}

}  // namespace davrel::http
