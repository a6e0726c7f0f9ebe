#pragma once
// The HTTP server transport: binds the listener and serves one `Service` over
// HTTP/1.1 (keep-alive, pipelining, upgrades) and HTTP/2 with prior
// knowledge. It knows nothing of routes; it only moves Request and Response
// values. Beast and nghttp2 stay inside this folder's .cpp files.
#include "common/result.hpp"
#include "common/stop.hpp"
#include "http/body_count.hpp"
#include "http/message.hpp"
#include "http/pace.hpp"
#include "http/spool.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace davrel::http {

// Worker threads, one io_context each. A connection stays on the context it
// was handed to for its whole life, so its state needs no locking (pooled
// database connections are the exception: they move to the worker that
// acquires them, between statements).
class IoPool {
 public:
  // `threads` 0 means one per CPU the process may use (common/cpus.hpp).
  explicit IoPool(std::size_t threads = 0);
  ~IoPool();  // stops the contexts and joins the threads
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  // The next context's executor, round robin.
  boost::asio::any_io_executor next();
  // Every context's executor, one each.
  std::vector<boost::asio::any_io_executor> executors() const;
  std::size_t size() const { return contexts_.size(); }
  void stop();
  // Stops the contexts and waits for their threads; the contexts (and what
  // is registered with their reactors) stay until the pool is destroyed.
  void join();
  // Joins, then destroys the frames of coroutines still suspended on the
  // contexts (and what they own), while every context still exists. Taken
  // before anything those frames may reference is torn down (a harness's
  // own io_context, say); the contexts go with the pool.
  void shut_down();

 private:
  class Context;
  bool shut_down_ = false;
  std::vector<std::unique_ptr<Context>> contexts_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> next_{0};
};

struct ServerOptions {
  // Where connections run; when null, `serve` makes its own pool with one
  // thread per core.
  IoPool* workers = nullptr;
  // Request bodies are buffered up to this size; a longer one is flagged
  // `body_too_large` and not read.
  std::size_t max_body_bytes = 2'097'152;
  // Request line plus header fields (HTTP/1.1) or the decoded header list
  // (HTTP/2).
  std::size_t max_header_bytes = 16 * 1024;
  // How long a keep-alive connection may sit without a request.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(75)};
  // How long a request head may take once its first byte came.
  std::chrono::milliseconds header_timeout{std::chrono::seconds(20)};
  // How long reading a body or writing a response may take. HTTP/2: also
  // how long a connection with open streams may go without any of them
  // making progress (control frames such as PING do not count).
  std::chrono::milliseconds io_timeout{std::chrono::seconds(60)};
  // HTTP/1.1: bytes read ahead of the request in hand (pipelined requests
  // beyond this stay in the kernel's socket buffer).
  std::size_t read_ahead_bytes = 64 * 1024;
  // HTTP/2 streams open at once per connection.
  std::uint32_t max_concurrent_streams = 100;
  // HTTP/2: answer bytes of a connection that its client has not taken
  // yet, in memory or in the spool (bodies shared by every answer are not
  // counted: they cost nothing per stream), with each answer still being
  // built counted as an eighth of it, or as the largest answer the
  // connection has had built when that is more. While over it, requests
  // that arrive wait before they run: a client that takes nothing gets a
  // few answers built, not one per stream.
  std::size_t max_queued_response_bytes = 4 * 1024 * 1024;
  // HTTP/2, server-wide: bytes of answers held in memory that their
  // clients have not taken (an answer not spooled, or a spooled one's
  // piece), each handler that has not answered yet counted as a piece.
  // While over it, a connection runs a handler only when it has none
  // running and nothing queued: clients that take nothing on a thousand
  // connections get one answer each, not a connection's budget each.
  std::size_t answer_memory_bytes = 64 * 1024 * 1024;
  // HTTP/2: the room among the bodies being read that a connection's
  // streams hold together (each stream is bounded by max_body_bytes, and
  // must end its body within io_timeout). While at it, flow-control windows
  // are not given back and its streams wait, in order, for room to go back.
  std::size_t max_connection_body_bytes = 8 * 1024 * 1024;

  // Server-wide: bytes of request bodies being read and handled. Room is
  // taken for a body's bytes as they may come, a piece ahead of what was
  // read (HTTP/2: a stream's open window), at once or not at all: a body
  // whose next piece does not fit is refused (503), so no body ever waits
  // for another to end. One body being read is first in line and takes its
  // pieces whatever the count (see body_count.hpp), so the count stays
  // within this plus one body (max_body_bytes). A declared body of 4 KiB or
  // less (kSmallBody) is admitted whatever the count.
  std::size_t body_bytes = 32 * 1024 * 1024;
  // The most of body_bytes one client's bodies hold (past it only by the
  // body first in line); a body of a client at its share is refused (503)
  // while others' still fit. The client is `body_client` of the request.
  std::size_t body_bytes_per_client = 8 * 1024 * 1024;
  // The client a request's body counts for: by default the address_key of
  // its peer; a server behind proxies passes the address they vouch for.
  std::function<std::string(const Request&)> body_client;
  // How long in all an answer's writes may wait for its client to take
  // them before the rest goes to the spool: a client that keeps up never
  // waits that long, and a streamed answer's producer (holding a database
  // connection) waits no longer than this for any client.
  std::chrono::milliseconds spool_after{100};
  // Where the rest of answers not taken promptly goes (see spool.hpp); none:
  // it stays in memory until taken, bounded by the pace rule and io_timeout.
  std::shared_ptr<Spool> spool;
  // The minimum rate at which a client must take the answer bytes it is
  // owed (see pace.hpp).
  PaceOptions pace;
  // The count of bodies, when the caller wants to watch it; when null,
  // `serve` makes it from body_bytes.
  std::shared_ptr<BodyCount> bodies;
  // The server's stop: once it begins, the listener closes, idle
  // connections close, HTTP/1.1 answers the request in hand with
  // `connection: close` and HTTP/2 sends GOAWAY and finishes its open
  // streams. Each connection holds a watch until it ends. When null, `serve`
  // makes one that never stops.
  std::shared_ptr<Stopper> stopper;
  // Connections held at once. At the bound the accept loop pauses (new
  // connections wait in the listener's backlog) and accepts again as
  // connections end, so that the descriptors reserved for the database
  // pool, the spool and the server's other clients stay free. No bound by
  // default; the server sets it from its descriptor limit.
  std::size_t max_connections = std::numeric_limits<std::size_t>::max();
};

// Binds a listening socket to `address_text`: a numeric "a.b.c.d:port" or
// "[v6]:port" directly, otherwise "host:port" split at the last colon with the
// host resolved by the system resolver; each address in resolver order is
// tried (SO_REUSEADDR, bind, listen with a backlog of 128) and the first that
// binds wins. The error is a printable description.
boost::asio::awaitable<Result<boost::asio::ip::tcp::acceptor, std::string>> bind_listener(
    boost::asio::any_io_executor executor, std::string_view address_text);

// Accepts connections, each served on a worker by a coroutine of its own,
// until the stop begins (options.stopper); then closes the listener and
// returns, while the connections finish. Runs on the listener's executor.
boost::asio::awaitable<void> serve(boost::asio::ip::tcp::acceptor listener, Service service,
                                   ServerOptions options = {});

// Writing to a socket the peer closed must fail with EPIPE rather than end the
// process. Call once at process entry.
void ignore_sigpipe();

}  // namespace davrel::http
