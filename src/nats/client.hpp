#pragma once
// A small NATS client over nats.c, shaped for Asio coroutines.
//
// Threading. nats.c writes to its socket synchronously when its write buffer
// is full, holding the connection lock while it does, so none of its calls
// are made on an I/O thread: publish() copies the message into a bounded
// outbox and returns at once; one worker thread per client drains the outbox
// into nats.c in FIFO order, and also carries out subscribe, unsubscribe and
// flush, which complete on the caller's executor. The socket has a write
// deadline, so a stalled server costs the worker at most that long per write
// before the connection is treated as broken and re-established.
//
// Inbound messages arrive on nats.c's shared delivery pool (not one thread
// per subscription). The callback copies the message into the
// subscription's bounded queue, or straight to a waiting next(), whose
// completion is posted to the waiter's executor; it never blocks.
//
// Overflow. Each subscription buffers at most `max_messages` messages and
// `max_bytes` payload bytes that its consumer has not taken yet. A message
// that does not fit is dropped (the newest is lost, as with a NATS slow
// consumer), counted in dropped(), and the first drop of each overflow
// episode (until the queue has drained) is logged at warn level. An empty
// queue always takes one message, however large, so nothing is starved. The outbox of publish() is bounded the
// same way: when it is full, publish() fails with Kind::overflow.
//
// Reconnection. The initial connect is one pass over the configured servers
// without retry. Afterwards nats.c re-establishes a lost connection by itself
// and never gives up (a server process that lives for weeks must not lose its
// realtime path for good after a long outage); publishes made meanwhile are
// buffered by nats.c up to its reconnect buffer (8 MiB) and then fail.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace davrel::nats {

struct Error {
  enum class Kind {
    connect,    // the initial connection failed: bad URL, no server, handshake
    invalid,    // a subject or payload the protocol does not accept
    closed,     // the connection or the subscription has ended
    overflow,   // the outbox is full: NATS is not keeping up
    timeout,    // a flush did not complete in time
    cancelled,  // the waiting operation was cancelled
    busy,       // next() while another next() on the same subscription waits
    io,         // any other failure the NATS library reports
  };
  Kind kind = Kind::io;
  std::string message;  // the library's description, secrets masked

  const std::string& display() const { return message; }
};

// NATS message headers (NATS 2.2 and later), in the order written. Keys
// are printable ASCII without ':' or white space; values hold no CR or LF.
using Headers = std::vector<std::pair<std::string, std::string>>;

struct Message {
  std::string subject;
  std::string data;   // the payload, arbitrary bytes
  std::string reply;  // empty when the publisher asked for no reply
  Headers headers;    // empty when the publisher sent none

  // The first value of a header (keys compare exactly, as nats.c does).
  const std::string* header(std::string_view key) const;
};

struct SubscribeOptions {
  std::size_t max_messages = 1024;
  std::size_t max_bytes = 8u << 20;
};

// Subjects: dot-separated non-empty tokens, no white space or control
// characters, at most kMaxSubjectLength bytes (the server drops a client
// whose protocol line is too long). With `wildcards`, a `*` token matches one
// token and a final `>` token matches the rest; without, neither may appear.
inline constexpr std::size_t kMaxSubjectLength = 1024;
bool valid_subject(std::string_view subject, bool wildcards);

namespace detail {
struct Connection;
struct Owner;
struct SubState;
}  // namespace detail

// One subscription; move-only. Destroying or closing it unsubscribes and
// wakes a waiting next() with Kind::closed.
class Subscription {
 public:
  Subscription() = default;
  Subscription(Subscription&&) noexcept = default;
  Subscription& operator=(Subscription&& other) noexcept;
  ~Subscription();

  // The next message, in the order NATS delivered them. Fails with
  // Kind::closed once the subscription has been closed (locally, or by the
  // connection closing for good), with Kind::cancelled when the awaiting
  // coroutine is cancelled, and with Kind::busy when another next() waits.
  boost::asio::awaitable<Result<Message, Error>> next();
  // The next message if one is queued already, else nullopt; never waits.
  // Lets a consumer take what piled up behind the message next() gave it.
  std::optional<Message> try_next();

  // Safe from any thread, also while next() waits elsewhere; idempotent.
  void close();

  bool valid() const { return state_ != nullptr; }
  const std::string& subject() const;
  // Messages dropped because the queue was full.
  std::uint64_t dropped() const;

 private:
  friend struct detail::Connection;
  Subscription(std::shared_ptr<detail::Owner> owner, std::shared_ptr<detail::SubState> state)
      : owner_(std::move(owner)), state_(std::move(state)) {}

  std::shared_ptr<detail::Owner> owner_;
  std::shared_ptr<detail::SubState> state_;
};

// A shared handle to one NATS connection; copies are cheap and may be used
// from any number of threads at once. The connection is closed when the last
// copy (and the last Subscription) is gone; that waits for the worker to hand
// its outbox to nats.c and close, so it belongs at shutdown, not on a hot path.
class Client {
 public:
  // `url` is one server URL or a comma-separated list. Blocks for at most
  // the connect time-out per server address (nats.c's default, 2 seconds);
  // call it during start-up, not from an I/O thread.
  static Result<Client, Error> connect(std::string_view url);

  // Queues the message and returns at once. Fails on an invalid subject or
  // header, a payload (headers included) over the server's limit, a full
  // outbox, or a closed connection.
  Result<void, Error> publish(std::string_view subject, std::string_view data, const Headers& headers = {}) const;

  // Subscribes (wildcards allowed); messages are delivered through
  // Subscription::next() on the awaiting coroutine's executor.
  boost::asio::awaitable<Result<Subscription, Error>> subscribe(std::string subject,
                                                                SubscribeOptions opts = {}) const;

  // Completes when everything published before it has been written and the
  // server has answered a PING, or fails with Kind::timeout after `timeout`.
  boost::asio::awaitable<Result<void, Error>> flush(
      std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  // True while a server connection is up (false while reconnecting).
  bool connected() const;
  // Publishes the library refused after publish() had accepted them (for
  // example when its reconnect buffer was full).
  std::uint64_t failed_publishes() const;

 private:
  explicit Client(std::shared_ptr<detail::Owner> owner) : owner_(std::move(owner)) {}
  std::shared_ptr<detail::Owner> owner_;
};

}  // namespace davrel::nats
