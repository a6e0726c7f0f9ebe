#pragma once
// A TCP relay on loopback between a client under test and a real server,
// that can hold what passes through: each read is passed on `delay` late
// (in order), and while paused nothing is read at all, as from a server
// process that was stopped (SIGSTOP): the client's bytes wait in the
// kernel's buffers and come through, whole and in order, once it resumes.
//
//   TcpProxy p("127.0.0.1", 4222);
//   auto url = "nats://127.0.0.1:" + std::to_string(p.port());
//   p.pause(true);  ...  p.pause(false);
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace davrel::test {

class TcpProxy {
 public:
  TcpProxy(const std::string& host, std::uint16_t port);
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  std::uint16_t port() const { return port_; }
  void delay(std::chrono::milliseconds d) { delay_ms_ = d.count(); }
  void pause(bool on) { paused_ = on; }

  // "scheme://user@host:port/..." with its host and port replaced by the
  // proxy's.
  std::string url_through(const std::string& url) const;

  struct Impl;

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::ip::tcp::endpoint upstream_;
  std::uint16_t port_ = 0;
  std::atomic<long> delay_ms_{0};
  std::atomic<bool> paused_{false};
  std::thread thread_;
  void accept();
  friend struct Impl;
};

}  // namespace davrel::test
