/*
 * Relays bytes between each client accepted on loopback and a connection of its own to the
 * upstream server. Two coroutines serve each pair, one per direction, and all of them run on a
 * single background thread. They poll the delay and pause settings, which are atomics, so a test
 * can change these from its own thread while traffic flows.
 */
#include "support/tcp_proxy.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <memory>

namespace davrel::test {

namespace asio = boost::asio;
using asio::ip::tcp;

struct TcpProxy::Impl {
  static asio::awaitable<void> pump(TcpProxy* p, std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
    std::array<char, 16384> buf;
    asio::steady_timer t(from->get_executor());
    boost::system::error_code ec;
    for (;;) {
      while (p->paused_) {
        t.expires_after(std::chrono::milliseconds(5));
        co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      const std::size_t n =
          co_await from->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      if (long d = p->delay_ms_; d > 0) {
        t.expires_after(std::chrono::milliseconds(d));
        co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      // A pause may begin while the read above was waiting or during the delay. Without this
      // second check the chunk already in `buf` would still reach the other side.
      while (p->paused_) {
        t.expires_after(std::chrono::milliseconds(5));
        co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      co_await asio::async_write(*to, asio::buffer(buf.data(), n), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
    // Closing both sockets makes the opposite pump's pending read or write fail, so it ends too.
    to->close(ec);
    from->close(ec);
  }
};

TcpProxy::TcpProxy(const std::string& host, std::uint16_t port)
    : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
  tcp::resolver resolver(io_);
  upstream_ = resolver.resolve(host, std::to_string(port)).begin()->endpoint();
  port_ = acceptor_.local_endpoint().port();
  // An accept must be pending before the thread starts: run() returns at once when the context has
  // no work.
  accept();
  thread_ = std::thread([this] { io_.run(); });
}

TcpProxy::~TcpProxy() {
  io_.stop();
  thread_.join();
}

void TcpProxy::accept() {
  acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket s) {
    if (ec) return;
    auto client = std::make_shared<tcp::socket>(std::move(s));
    auto server = std::make_shared<tcp::socket>(io_);
    server->async_connect(upstream_, [this, client, server](boost::system::error_code ec) {
      if (ec) return;
      asio::co_spawn(io_, Impl::pump(this, client, server), asio::detached);
      asio::co_spawn(io_, Impl::pump(this, server, client), asio::detached);
    });
    accept();
  });
}

std::string TcpProxy::url_through(const std::string& url) const {
  auto scheme = url.find("://");
  auto start = scheme == std::string::npos ? 0 : scheme + 3;
  if (auto at = url.find('@', start); at != std::string::npos && at < url.find('/', start)) start = at + 1;
  auto end = url.find('/', start);
  return url.substr(0, start) + "127.0.0.1:" + std::to_string(port_) +
         (end == std::string::npos ? "" : url.substr(end));
}

}  // namespace davrel::test
