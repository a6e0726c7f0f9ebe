/*
 * Listens on a port the system picks and runs one thread that accepts connections and hands each
 * to a worker thread. A worker reads one request head, records it, finds the handler by path and
 * lets it write the reply, or answers 404 itself. Routes, recorded heads and the worker list share
 * one mutex, and the stop flag is atomic, so tests can add routes while the server runs.
 */
#include "page_server.hpp"

#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <istream>

namespace davrel::test {

namespace asio = boost::asio;
using asio::ip::tcp;

PageServer::PageServer(const std::string& address)
    : address_(address), acceptor_(io_, tcp::endpoint(asio::ip::make_address(address), 0)) {
  port_ = acceptor_.local_endpoint().port();
  acceptor_thread_ = std::thread([this] { accept_loop(); });
}

PageServer::~PageServer() {
  // The flag is set before the wake-up connection, so the accept that returns sees it and the loop
  // ends.
  stopping_ = true;
  {
    // Wakes the blocking accept.
    boost::system::error_code ec;
    tcp::socket s(io_);
    s.connect(tcp::endpoint(asio::ip::make_address(address_), port_), ec);
  }
  acceptor_thread_.join();
  std::vector<std::thread> workers;
  {
    // The list is taken out under the lock but joined without it: a worker still needs this mutex
    // to record its request, so joining with it held could deadlock.
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
}

void PageServer::on(const std::string& path, std::string raw_response) {
  // The lambda owns the bytes, so the buffer stays valid for each request to this path.
  on(path, [raw = std::move(raw_response)](tcp::socket& s, const std::atomic<bool>&) {
    boost::system::error_code ec;
    asio::write(s, asio::buffer(raw), ec);
  });
}

void PageServer::on(const std::string& path, Handler handler) {
  std::lock_guard lock(mu_);
  routes_[path] = std::move(handler);
}

std::string PageServer::url(const std::string& path) const {
  return "http://" + address_ + ":" + std::to_string(port_) + path;
}

std::vector<std::string> PageServer::requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

std::string PageServer::page(const std::string& body, const std::string& content_type, int status) {
  std::string r = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
  if (!content_type.empty()) r += "Content-Type: " + content_type + "\r\n";
  r += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  return r;
}

std::string PageServer::redirect(const std::string& location, int status) {
  return "HTTP/1.1 " + std::to_string(status) + " Moved\r\nLocation: " + location +
         "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

void PageServer::accept_loop() {
  while (!stopping_) {
    tcp::socket s(io_);
    boost::system::error_code ec;
    acceptor_.accept(s, ec);
    if (ec || stopping_) break;
    std::lock_guard lock(mu_);
    workers_.emplace_back([this, s = std::move(s)]() mutable { serve(std::move(s)); });
  }
}

void PageServer::serve(tcp::socket socket) {
  boost::system::error_code ec;
  asio::streambuf buf;
  asio::read_until(socket, buf, "\r\n\r\n", ec);
  if (ec) return;
  std::string head(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
  // read_until may read beyond the blank line; the cut keeps the head with its four closing bytes
  // and drops any body.
  head = head.substr(0, head.find("\r\n\r\n") + 4);
  std::string target;
  {
    auto sp1 = head.find(' ');
    auto sp2 = head.find(' ', sp1 + 1);
    if (sp1 != std::string::npos && sp2 != std::string::npos) target = head.substr(sp1 + 1, sp2 - sp1 - 1);
  }
  std::string path = target.substr(0, target.find('?'));
  // The handler is copied out under the lock and run after it, so a slow one doesn't hold up other
  // requests.
  Handler h;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(head);
    if (auto it = routes_.find(path); it != routes_.end()) h = it->second;
  }
  if (h) {
    h(socket, stopping_);
  } else {
    auto raw = page("not here", "text/plain", 404);
    asio::write(socket, asio::buffer(raw), ec);
  }
  socket.shutdown(tcp::socket::shutdown_both, ec);
}

}  // namespace davrel::test
