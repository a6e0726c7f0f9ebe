#pragma once
// Pieces shared by the HTTP/1.1 and HTTP/2 connection code (internal to the
// server; nothing outside src/http includes this).
#include "http/server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace davrel::http::detail {

// What every connection of one server shares, read-only.
struct Shared {
  Service service;
  ServerOptions options;  // its budget always set
};

using Account = std::shared_ptr<MemoryBudget::Account>;

// Closes the connection's socket once its deadline passes. Moving the
// deadline is a plain store, so every read and write can have a bound without
// touching a timer queue each time; the timer only wakes when a deadline
// may have passed.
class Watchdog : public std::enable_shared_from_this<Watchdog>, public MemoryBudget::Peer {
 public:
  using Clock = std::chrono::steady_clock;
  // `granularity`: how late an expiry may be noticed at most.
  Watchdog(boost::asio::ip::tcp::socket& socket, std::chrono::milliseconds granularity);

  void start();  // arms the timer on the socket's executor
  void expires_after(std::chrono::milliseconds d) { deadline_ = Clock::now() + d; }
  void expires_at(Clock::time_point t) { deadline_ = t; }
  void never() { deadline_ = Clock::time_point::max(); }
  // Stops watching; the socket is not touched afterwards.
  void stop();
  // Closes the socket now, unless watching has stopped. On the socket's
  // executor.
  void close_now() override;
  bool expired() const { return expired_; }
  // Bytes the kernel holds unsent or unacknowledged for the socket; none
  // once watching stopped or the socket is closed. On the socket's executor.
  std::optional<std::size_t> unsent() const override;
  // The timer's: it lives as long as the watchdog, the socket may not.
  boost::asio::any_io_executor executor() override { return timer_.get_executor(); }

 private:
  // A plain completion handler rather than a coroutine: an idle connection
  // then carries no second coroutine stack for its deadline.
  void arm();
  void on_timer(const boost::system::error_code& ec);

  boost::asio::ip::tcp::socket* socket_;
  boost::asio::steady_timer timer_;
  std::chrono::milliseconds granularity_;
  Clock::time_point deadline_ = Clock::time_point::max();
  bool stopped_ = false;
  bool expired_ = false;
};

// Serves HTTP/1.1 (and 1.0) on a connection whose first bytes are in
// `initial` (copied before the first suspension). Returns true when the
// connection is kept alive with nothing pending (call again with the next
// bytes), false when it is done or after an upgrade handler returns.
boost::asio::awaitable<bool> serve_http1(boost::asio::ip::tcp::socket& socket, std::string_view initial,
                                         Watchdog& watchdog, const Shared& shared, const Account& account);

// Serves HTTP/2 on a connection that started with the client preface, whose
// first bytes are in `initial`.
boost::asio::awaitable<void> serve_http2(boost::asio::ip::tcp::socket& socket, std::string initial,
                                         Watchdog& watchdog, std::shared_ptr<const Shared> shared,
                                         Account account);

// A response header that the server must not pass through as given.
bool is_valid_header_name(std::string_view name);
bool is_valid_header_value(std::string_view value);
std::string to_lower(std::string_view s);
bool status_has_body(int status);

}  // namespace davrel::http::detail
