#pragma once
// A small HTTP/1.1 server on a loopback address for the link-preview tests:
// each path answers with bytes the test chose (a raw response, so headers,
// redirects and broken bodies are all possible), one thread per
// connection, and every request head it received is kept.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace davrel::test {

class PageServer {
 public:
  // Writes the response to the socket; `stopping` turns true when the
  // server shuts down (a slow handler should end then).
  using Handler = std::function<void(boost::asio::ip::tcp::socket&, const std::atomic<bool>& stopping)>;

  explicit PageServer(const std::string& address = "127.0.0.1");
  ~PageServer();

  // A raw response for a path (the target up to any query).
  void on(const std::string& path, std::string raw_response);
  void on(const std::string& path, Handler handler);

  std::string url(const std::string& path) const;
  unsigned short port() const { return port_; }
  const std::string& address() const { return address_; }
  std::vector<std::string> requests();

  // "HTTP/1.1 200 OK" with a Content-Type (none when empty) and the body.
  static std::string page(const std::string& body, const std::string& content_type = "text/html",
                          int status = 200);
  static std::string redirect(const std::string& location, int status = 302);

 private:
  void accept_loop();
  void serve(boost::asio::ip::tcp::socket socket);

  std::string address_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::map<std::string, Handler> routes_;
  std::vector<std::string> requests_;
  std::vector<std::thread> workers_;
  std::thread acceptor_thread_;
};

}  // namespace davrel::test
