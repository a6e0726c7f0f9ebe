#pragma once
// What a handler that took over its connection (WebSocket) receives after the
// server has written the 101 response head.
#include "http/message.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <string>
#include <utility>

namespace davrel::http {

class UpgradedConnection {
 public:
  UpgradedConnection(boost::asio::ip::tcp::socket socket, std::string buffered)
      : socket_(std::move(socket)), buffered_(std::move(buffered)) {}

  boost::asio::ip::tcp::socket& socket() { return socket_; }
  // Moves the socket out; the connection is the caller's from then on.
  boost::asio::ip::tcp::socket take_socket() { return std::move(socket_); }
  // Bytes the client sent after the upgrade request that the server already
  // read; the new protocol must consume them before reading the socket.
  const std::string& buffered() const { return buffered_; }
  std::string take_buffered() { return std::exchange(buffered_, {}); }
  // The connection's place among those the server holds at once
  // (ServerOptions::max_connections): whoever takes the socket keeps it for
  // as long as the socket is open.
  void keep_place(std::shared_ptr<void> place) { place_ = std::move(place); }
  std::shared_ptr<void> take_place() { return std::move(place_); }

 private:
  boost::asio::ip::tcp::socket socket_;
  std::string buffered_;
  std::shared_ptr<void> place_;
};

}  // namespace davrel::http
