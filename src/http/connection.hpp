#pragma once
// Pieces shared by the HTTP/1.1 and HTTP/2 connection code (internal to the
// server; nothing outside src/http includes this).
#include "common/http_token.hpp"
#include "http/answer_memory.hpp"
#include "http/body_count.hpp"
#include "http/message.hpp"
#include "http/pace.hpp"
#include "http/peer.hpp"
#include "http/server.hpp"
#include "http/spool.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace davrel::http::detail {

// What every connection of one server shares.
struct Shared {
  Service service;
  ServerOptions options;
  // Request bodies being read and handled (see kSmallBody). Always set.
  std::shared_ptr<BodyCount> bodies;
  // Where answers not taken promptly go; none: they stay in memory.
  std::shared_ptr<Spool> spool;
  // HTTP/2 answers in memory (see ServerOptions::answer_memory_bytes).
  std::shared_ptr<AnswerMemory> answer_memory = std::make_shared<AnswerMemory>();
};

// The client a request's body counts for (see ServerOptions::body_client).
inline std::string body_client(const Shared& shared, const Request& req) {
  return shared.options.body_client ? shared.options.body_client(req) : address_key(req.peer);
}

// The most of a large answer a connection's socket holds beyond the bytes
// in flight (TCP_NOTSENT_LOWAT, set as the connection is accepted; why:
// docs/bounds.md, "The kernel's share"). Also about the most of an answer
// its producer holds at once, and the most an HTTP/2 stream holds in memory.
inline constexpr std::size_t kSourcePiece = 64 * 1024;

// Room for a request body among the bodies being read (Shared::bodies) is
// taken a piece at a time as its bytes may come, at once or not at all (a
// body whose next piece does not fit is answered 503); a declared body this
// small (a sign-in, most JSON requests) takes all its room at once, past the
// count if need be (docs/bounds.md, "Bodies being read").
inline constexpr std::size_t kSmallBody = 4 * 1024;

// Closes the connection's socket once its deadline passes, or once its
// client takes the answer bytes it is owed too slowly (see pace.hpp). Moving
// the deadline is a plain store, so every read and write can have a bound
// without touching a timer queue each time; the timer only wakes when a
// deadline may have passed, and about once a second while bytes are owed.
//
// It owns the connection's socket: the one heap object of a connection that
// its code and everything that code starts (an HTTP/2 stream's handler, the
// waits and timers of its streams, this timer) hold by shared_ptr. None of
// them refers into the frame of the coroutine that accepted the connection,
// which may end before they do.
class Watchdog : public std::enable_shared_from_this<Watchdog> {
 public:
  using Clock = std::chrono::steady_clock;
  // `granularity`: how late an expiry may be noticed at most.
  Watchdog(boost::asio::ip::tcp::socket socket, std::chrono::milliseconds granularity, PaceOptions pace);

  boost::asio::ip::tcp::socket& socket() { return socket_; }
  // The peer's address (see peer_address), read once for the connection's
  // requests. On the socket's executor.
  const std::string& peer() {
    if (!peer_known_) {
      peer_ = peer_address(socket_);
      peer_known_ = true;
    }
    return peer_;
  }
  void start() { arm(); }  // on the socket's executor
  void expires_after(std::chrono::milliseconds d) { deadline_ = Clock::now() + d; }
  void expires_at(Clock::time_point t) { deadline_ = t; }
  void never() { deadline_ = Clock::time_point::max(); }
  // Stops watching; the socket is not touched afterwards.
  void stop();
  // Closes the socket now, unless watching has stopped. On the socket's
  // executor.
  void close_now();
  // What else happens when the watchdog closes the socket (HTTP/2: the
  // connection ends at once, whether or not a read or write of it is under
  // way). On the socket's executor.
  void on_close(std::function<void()> action) { on_close_ = std::move(action); }
  // The same from any thread.
  std::function<void()> closer();
  bool expired() const { return expired_; }

  // Answer bytes handed to the kernel (HTTP/2: those of DATA frames only).
  void handed(std::size_t n) { handed_ += n; }
  // From now on the connection owes its client answer bytes, some of them
  // still with the server; `handed_all` says that the rest is with the
  // kernel. The debt ends once the client has taken that too: a client that
  // leaves the end of an answer in the kernel's buffers is still owed it,
  // and judged.
  void owe();
  void handed_all() { queued_ = false; }
  // Answer bytes the client took: handed to the kernel, less what the
  // kernel still holds unsent or unacknowledged.
  std::size_t taken() const;
  // While the connection has answers in the spool, each look (at least
  // three a `period`) tells their holder how fast its client took bytes
  // since its spooling began (`anew`: it begins now, with nothing left in
  // the spool; before that, the kernel's buffers filling up look fast).
  void report_to(std::shared_ptr<Spool::Holder> holder, std::chrono::milliseconds period, bool anew);

 private:
  // A plain completion handler rather than a coroutine: an idle connection
  // then carries no second coroutine stack for its deadline.
  void arm();
  void on_timer(const boost::system::error_code& ec);
  std::chrono::milliseconds look_every() const;
  void look_in_time(Clock::time_point now);
  // What a client took beyond what the kernel shows yet: the kernel shows
  // it only as the client opens its receive window again, after about two
  // segments (128 KiB over loopback, a second of a 100 KiB/s reader). So
  // two of the connection's segments are counted more than were seen, and
  // a client is never judged slower than it reads. (The kernel bounds a
  // segment by half the largest window the client offered, so one that
  // takes nothing still falls below any rate a moment later.)
  std::size_t unseen() const;
  // The socket's descriptor, for the kernel's counts (Asio gives it only
  // through a non-const socket).
  int fd() const { return const_cast<boost::asio::ip::tcp::socket&>(socket_).native_handle(); }

  // Every connection, idle ones too, holds one of these: what only some
  // need is on the heap while they do, and the flags share one word.
  boost::asio::ip::tcp::socket socket_;
  std::string peer_;
  boost::asio::steady_timer timer_;
  std::function<void()> on_close_;
  std::chrono::milliseconds granularity_;
  Clock::time_point deadline_ = Clock::time_point::max();
  Pace pace_;
  std::size_t handed_ = 0;
  std::shared_ptr<Spool::Holder> reporting_;  // set while it has answers in the spool
  std::chrono::milliseconds report_every_{};
  bool peer_known_ = false;
  bool queued_ = false;  // answer bytes not handed to the kernel yet
  bool stopped_ = false;
  bool expired_ = false;
};

// Serves HTTP/1.1 (and 1.0) on the connection `conn` (its socket and
// watchdog) whose first bytes are in `initial` (copied before the first
// suspension). Returns true when the connection is kept alive with nothing
// pending (call again with the next bytes), false when it is done or after
// an upgrade handler returns.
boost::asio::awaitable<bool> serve_http1(const std::shared_ptr<Watchdog>& conn, std::string_view initial,
                                         const std::shared_ptr<const Shared>& shared);

// Serves HTTP/2 on a connection that started with the client preface, whose
// first bytes are in `initial`. Its arguments are borrowed from the caller,
// which awaits it: copies would stay in the caller's frame while it runs.
boost::asio::awaitable<void> serve_http2(const std::shared_ptr<Watchdog>& conn, std::string&& initial,
                                         const std::shared_ptr<const Shared>& shared);

// The service's answer to `req`; none when the service failed (it is
// logged). The logger is looked up only when there is something to log:
// the lookup takes a lock that every worker shares.
boost::asio::awaitable<std::optional<Response>> call_service(const Shared& shared, Request req);

// Whether a response header may be passed through as given.
inline bool is_valid_header(const Header& h) {
  return http_token::is_token(h.name) && h.value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

inline std::string to_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

inline bool status_has_body(int status) { return status >= 200 && status != 204 && status != 304; }

}  // namespace davrel::http::detail
