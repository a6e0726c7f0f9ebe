#pragma once
// Pieces shared by the HTTP/1.1 and HTTP/2 connection code (internal to the
// server; nothing outside src/http includes this).
#include "http/body_count.hpp"
#include "http/message.hpp"
#include "http/pace.hpp"
#include "http/peer.hpp"
#include "http/server.hpp"
#include "http/spool.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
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
  std::shared_ptr<std::atomic<std::size_t>> answers_held = std::make_shared<std::atomic<std::size_t>>(0);
};

// The client a request's body counts for (see ServerOptions::body_client).
inline std::string body_client(const Shared& shared, const Request& req) {
  return shared.options.body_client ? shared.options.body_client(req) : address_key(req.peer);
}

// The piece of an answer a connection's socket may hold unsent while its
// client has not shown that it reads (see UnsentBound), and about the most
// of it a streamed answer's producer holds at once.
inline constexpr std::size_t kSourcePiece = 64 * 1024;

// Room for a request body among the bodies being read (Shared::bodies) is
// taken a piece at a time as its bytes may come, at once or not at all: a
// body whose next piece does not fit is answered 503 (HTTP/1.1 then closes
// the connection), giving back all it holds; only the one body first in
// line (see body_count.hpp) is read whole past the limit.
// Nothing waits for room, so bodies that each hold part of what they need
// cannot wait for one another, and a stalled upload holds its room only
// until its io_timeout. A body this small (a sign-in, most JSON requests)
// takes all its room at once, over the limit if need be: it costs no more
// than what a connection reads ahead anyway, and a sign-in must not be
// refused behind hundreds of stalled uploads.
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
  void start();  // arms the timer on the socket's executor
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
  // The spool's view of this connection, told at each look while it has
  // answers there how fast its client took bytes since its spooling began
  // (before that, the kernel's buffers filling up would look like a fast
  // client), measured anew once it spools again after it had nothing left
  // there. It looks at least three times within the spool's `young`, so
  // that the rate it told is recent when the spool may first judge it.
  void spooling(std::shared_ptr<Spool::Tenant> tenant, std::chrono::milliseconds young);

 private:
  // A plain completion handler rather than a coroutine: an idle connection
  // then carries no second coroutine stack for its deadline.
  void arm();
  void on_timer(const boost::system::error_code& ec);
  std::chrono::milliseconds look_every() const;
  // The rate of a client that took `took` bytes over `d`, in bytes a second.
  // The kernel shows what a client took only as it opens its receive window
  // again, which it does once it has read about two segments (it offers
  // half of its free buffer): 128 KiB over loopback, so a client that keeps
  // up 100 KiB/s can seem to have taken nothing for a second. A rate is
  // counted with two of the connection's segments more than were seen, so
  // that a client is never judged slower than it reads. (The kernel bounds
  // a segment by half the largest window the client offered: a client with
  // a small receive buffer gets little of that benefit, and one that takes
  // nothing falls below any rate a moment later all the same.)
  std::size_t rate_over(Clock::duration d, std::size_t took) const;
  // The socket's descriptor, for the kernel's counts (Asio gives it only
  // through a non-const socket).
  int fd() const { return const_cast<boost::asio::ip::tcp::socket&>(socket_).native_handle(); }

  // The spool's measure of the connection, while it has a tenant there.
  struct Spooling {
    std::shared_ptr<Spool::Tenant> tenant;
    std::uint64_t spell = 0;  // the tenant's spell the measure began in
    Clock::time_point start{};
    std::chrono::milliseconds look{};
    std::size_t taken = 0;  // taken when the spooling began
  };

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
  std::unique_ptr<Spooling> spooling_;  // set exactly while it has a tenant
  bool peer_known_ = false;
  bool queued_ = false;  // answer bytes not handed to the kernel yet
  bool stopped_ = false;
  bool expired_ = false;
};

// How much of a large answer an HTTP/1.1 connection's socket may hold
// beyond what is on its way to the client, kept across its requests. Until
// the client has shown that it takes a large answer promptly, no more than
// a piece (TCP_NOTSENT_LOWAT): otherwise each answer to a client that reads
// nothing is copied into its send buffer, MiBs of kernel memory no bound
// of ours counts, and under a thousand such clients that copying took most
// of the server's time. A client that has taken `kProof` of an
// answer while it was written from memory has the bound lifted, so a fast
// reader keeps its pace, until one of its answers goes to the spool. Bytes
// in flight are never bounded, so a long link keeps its pace too.
class UnsentBound {
 public:
  explicit UnsentBound(boost::asio::ip::tcp::socket& socket) : socket_(socket) {}
  // Before a large answer: bounded unless the client has shown it takes.
  void for_large_answer() {
    if (state_ == State::unset) set(State::bounded);
  }
  bool bounded() const { return state_ == State::bounded; }
  void lift() { set(State::lifted); }
  // The client did not take an answer in time: bounded again.
  void slow() {
    if (state_ != State::bounded) set(State::bounded);
  }
  // What a client takes of an answer before the bound is lifted: more than
  // a small receive buffer holds unread, so a client that reads nothing
  // through one stays bounded. (A client whose buffer is the system's
  // default takes this much unread, and is not told from a reader: the
  // kernel then takes MiBs of its answer, as it did before the bound.)
  static constexpr std::size_t kProof = 64 * 1024;

 private:
  enum class State { unset, bounded, lifted };
  void set(State s);
  boost::asio::ip::tcp::socket& socket_;
  State state_ = State::unset;
};

// Serves HTTP/1.1 (and 1.0) on the connection `conn` (its socket and
// watchdog) whose first bytes are in `initial` (copied before the first
// suspension). Returns true when the connection is kept alive with nothing
// pending (call again with the next bytes), false when it is done or after
// an upgrade handler returns.
boost::asio::awaitable<bool> serve_http1(const std::shared_ptr<Watchdog>& conn, std::string_view initial,
                                         UnsentBound& unsent, const std::shared_ptr<const Shared>& shared);

// Serves HTTP/2 on a connection that started with the client preface, whose
// first bytes are in `initial`. Its arguments are borrowed from the caller,
// which awaits it: copies would stay in the caller's frame while it runs.
boost::asio::awaitable<void> serve_http2(const std::shared_ptr<Watchdog>& conn, std::string&& initial,
                                         const std::shared_ptr<const Shared>& shared);

// A response header that the server must not pass through as given.
bool is_valid_header_name(std::string_view name);
bool is_valid_header_value(std::string_view value);
std::string to_lower(std::string_view s);
bool status_has_body(int status);

}  // namespace davrel::http::detail
