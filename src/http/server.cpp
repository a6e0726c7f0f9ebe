// Listener, accept loop, worker pool and protocol detection. The protocol
// code itself lives in http1.cpp (Beast) and http2.cpp (nghttp2).
#include "http/server.hpp"

#include "common/client_executor.hpp"
#include "common/cpus.hpp"
#include "common/logging.hpp"
#include "http/connection.hpp"
#include "http/upgrade.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <csignal>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <charconv>
#include <cstring>
#include <limits>
#include <mutex>
#include <utility>

namespace davrel::http {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

// ---------------------------------------------------------------- IoPool

// An io_context whose two teardown steps can be taken apart.
class IoPool::Context : public asio::io_context {
 public:
  using io_context::io_context;
  using execution_context::destroy;
  using execution_context::shutdown;
};

IoPool::IoPool(std::size_t threads) {
  // One worker per CPU the process may use (its affinity and its cgroup's
  // quota), not per core of the machine: more workers than CPUs only take
  // turns on them.
  if (threads == 0) threads = cpus::usable();
  contexts_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i)
    // One thread per context: the concurrency hint lets Asio skip locking.
    contexts_.push_back(std::make_unique<Context>(1));
  threads_.reserve(threads);
  for (auto& ctx : contexts_) {
    threads_.emplace_back([c = ctx.get()] {
      auto guard = asio::make_work_guard(*c);
      c->run();
    });
  }
}

IoPool::~IoPool() {
  shut_down();
  for (auto& c : contexts_) c->destroy();
}

void IoPool::shut_down() {
  join();
  if (shut_down_) return;
  shut_down_ = true;
  // Shutting a context down destroys the frames of coroutines still
  // suspended on it, and what those frames own may be registered with
  // another context (a pooled database connection moves between workers).
  // So every context is shut down before any of them is destroyed.
  for (auto& c : contexts_) c->shutdown();
}

void IoPool::stop() {
  for (auto& c : contexts_) c->stop();
}

void IoPool::join() {
  stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

asio::any_io_executor IoPool::next() {
  auto i = next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size();
  return contexts_[i]->get_executor();
}

std::vector<asio::any_io_executor> IoPool::executors() const {
  std::vector<asio::any_io_executor> all;
  all.reserve(contexts_.size());
  for (const auto& c : contexts_) all.push_back(c->get_executor());
  return all;
}

void ignore_sigpipe() { std::signal(SIGPIPE, SIG_IGN); }

// ---------------------------------------------------------------- listener

namespace {

std::optional<std::uint16_t> parse_port(std::string_view s) {
  std::uint16_t port = 0;
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), port);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return port;
}

// "a.b.c.d:port" or "[v6]:port"; anything else is a name to resolve.
std::optional<tcp::endpoint> parse_numeric(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto host = text.substr(0, colon);
  auto port = parse_port(text.substr(colon + 1));
  if (!port) return std::nullopt;
  error_code ec;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto a = asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), ec);
    if (ec) return std::nullopt;
    return tcp::endpoint(a, *port);
  }
  auto a = asio::ip::make_address_v4(std::string(host), ec);
  if (ec) return std::nullopt;
  // inet_pton accepts only the dotted quad, which is what a socket address
  // allows (no "127.1" shorthand).
  return tcp::endpoint(a, *port);
}

Result<tcp::acceptor, error_code> try_bind(const asio::any_io_executor& ex, const tcp::endpoint& ep) {
  tcp::acceptor acc(ex);
  error_code ec;
  acc.open(ep.protocol(), ec);
  if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(128, ec);
  if (ec) return unexpected(ec);
  return acc;
}

}  // namespace

asio::awaitable<Result<tcp::acceptor, std::string>> bind_listener(asio::any_io_executor executor,
                                                                   std::string_view address_text) {
  if (auto ep = parse_numeric(address_text)) {
    auto r = try_bind(executor, *ep);
    if (!r) co_return unexpected(r.error().message());
    co_return std::move(*r);
  }

  auto colon = address_text.rfind(':');
  if (colon == std::string_view::npos) co_return unexpected(std::string("invalid socket address"));
  std::string host(address_text.substr(0, colon));
  auto port = parse_port(address_text.substr(colon + 1));
  if (!port) co_return unexpected(std::string("invalid port value"));

  // The resolver blocks inside getaddrinfo on Asio's private resolver thread,
  // never on an I/O thread.
  tcp::resolver resolver(executor);
  error_code ec;
  auto results = co_await resolver.async_resolve(host, std::to_string(*port),
                                                 tcp::resolver::numeric_service,
                                                 asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return unexpected(ec.message());

  std::optional<error_code> last;
  for (const auto& entry : results) {
    auto r = try_bind(executor, entry.endpoint());
    if (r) co_return std::move(*r);
    last = r.error();
  }
  if (!last) co_return unexpected(std::string("could not resolve to any address"));
  co_return unexpected(last->message());
}

// ---------------------------------------------------------------- helpers

namespace detail {

bool is_valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    // RFC 9110 token characters.
    if (std::isalnum(c)) continue;
    if (std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0) continue;
    return false;
  }
  return true;
}

bool is_valid_header_value(std::string_view value) {
  for (unsigned char c : value)
    if (c == '\r' || c == '\n' || c == 0) return false;
  return true;
}

std::string to_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

bool status_has_body(int status) { return status >= 200 && status != 204 && status != 304; }

namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Bytes of the read that waits for the next request on a kept-alive
// connection: a request of ordinary size fits; a longer one is read on by the
// parser.
constexpr std::size_t kIdleReadBytes = 512;

// HTTP/1.1 between requests holds nothing but this small frame and its small
// read buffer: no parser, no request buffer. The wait is a read, not a bare
// readiness wait: Asio's edge-triggered reactor re-arms the descriptor
// (epoll_ctl) for every readiness wait, while a read queued after the last
// read drained the socket costs no system call until bytes come.
//
// `idle` is set while the connection waits for a request, when the server's
// stop may close it. The caller's frame holds what this borrows.
asio::awaitable<void> serve_http1_connection(const std::shared_ptr<Watchdog>& conn, std::string& initial,
                                             const std::shared_ptr<const Shared>& shared, bool& idle) {
  error_code ec;
  std::array<char, kIdleReadBytes> next;
  std::string_view pending = initial;
  UnsentBound unsent(conn->socket());
  while (co_await serve_http1(conn, pending, unsent, shared)) {
    // Gives the first read's buffer back: assigning an empty string would
    // keep its capacity (libstdc++ copies a short string into the buffer it
    // has), a kilobyte held by every idle connection.
    std::string().swap(initial);
    if (shared->options.stopper->stopping()) co_return;
    conn->expires_after(shared->options.idle_timeout);
    idle = true;
    std::size_t n =
        co_await conn->socket().async_read_some(asio::buffer(next), asio::redirect_error(asio::use_awaitable, ec));
    idle = false;
    if (ec) co_return;
    pending = std::string_view(next.data(), n);
  }
}

// The connection's one heap object, which owns its socket (see Watchdog).
// Made before the connection's coroutine, whose frame would otherwise keep
// the moved-from socket for the connection's life.
std::shared_ptr<Watchdog> watch_connection(tcp::socket accepted, const ServerOptions& o) {
  error_code ec;
  accepted.set_option(tcp::no_delay(true), ec);
  auto granularity = std::min({std::chrono::milliseconds(std::chrono::seconds(5)), o.idle_timeout,
                               o.header_timeout, o.io_timeout});
  return std::make_shared<Watchdog>(std::move(accepted), granularity, o.pace);
}

// When the server stops, a connection waiting for its next request
// (`idle`) is closed; one in the middle of a request finishes it first.
Stopper::Watch close_when_stopping(Watchdog& watchdog, const bool& idle, const Shared& shared) {
  auto watch = shared.options.stopper->watch(watchdog.socket().get_executor());
  watch.on_stop([&idle, &watchdog] {
    if (idle) watchdog.close_now();
  });
  return watch;
}

// Every byte of this frame lasts as long as the connection, idle or not,
// and the compiler gives the temporaries of its statements (all those of a
// statement that awaits) places of their own there. So what is needed only
// for a moment (the stop watch's making, the calls' arguments) is made
// outside it or passed by reference. `place` is what the connection holds
// until its coroutine ends or its frame is destroyed with its worker (see
// serve): here rather than in the spawn's completion handler, which would
// grow the spawn's frame by more.
template <class Place>
asio::awaitable<void> serve_connection(std::shared_ptr<Watchdog> watchdog, std::shared_ptr<const Shared> shared,
                                       Place place) {
  error_code ec;
  auto& socket = watchdog->socket();
  watchdog->start();
  bool idle = true;
  const auto stop_watch = close_when_stopping(*watchdog, idle, *shared);

  // Read until the first bytes either differ from the HTTP/2 client preface
  // or make it up whole.
  // Read straight into the string: no buffer of this frame's own outlives
  // the detection.
  std::string initial;
  watchdog->expires_after(shared->options.idle_timeout);
  bool h2 = false;
  for (;;) {
    const auto had = initial.size();
    initial.resize(had + 1024);
    std::size_t n = co_await socket.async_read_some(asio::buffer(initial.data() + had, 1024),
                                                    asio::redirect_error(asio::use_awaitable, ec));
    initial.resize(had + n);
    idle = false;
    if (ec) {
      watchdog->stop();
      co_return;
    }
    watchdog->expires_after(shared->options.header_timeout);
    auto k = std::min(initial.size(), kPreface.size());
    if (std::string_view(initial).substr(0, k) != kPreface.substr(0, k)) break;
    if (k == kPreface.size()) {
      h2 = true;
      break;
    }
  }

  try {
    if (h2)
      co_await serve_http2(watchdog, std::move(initial), shared);
    else
      co_await serve_http1_connection(watchdog, initial, shared, idle);
  } catch (const std::exception& e) {
    // Only a fault of the server itself lands here; the connection is lost,
    // the server goes on.
    logging::get(logging::kServerTarget)->error("connection error: {}", e.what());
  }
  watchdog->stop();
  if (socket.is_open()) socket.close(ec);
}

bool is_connection_error(const error_code& ec) {
  return ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
         ec == asio::error::connection_aborted;
}

}  // namespace
}  // namespace detail

namespace {

// The connections open at once, against ServerOptions::max_connections.
// Connections end on their workers; the accept loop waits on its own
// executor (one thread), woken by a handler a connection's end posts there.
// Pausing is logged once, and so is the count falling well below the bound
// again (by a sixteenth of it), not every connection at the bound.
class Admission : public std::enable_shared_from_this<Admission> {
 public:
  // Held from a connection's accept until its coroutine ends or is
  // destroyed with its worker.
  class Ticket {
   public:
    explicit Ticket(std::shared_ptr<Admission> admission) : admission_(std::move(admission)) {}
    Ticket(Ticket&&) noexcept = default;
    Ticket& operator=(Ticket&&) = delete;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket() {
      if (admission_) admission_->closed();
    }

   private:
    std::shared_ptr<Admission> admission_;
  };

  Admission(std::size_t max, asio::any_io_executor executor)
      : max_(std::max<std::size_t>(max, 1)),
        margin_(std::max<std::size_t>(max_ / 16, 1)),
        executor_(std::move(executor)) {}

  // The accept loop's side, all on its executor.
  bool has_room() {
    std::lock_guard lock(mu_);
    return open_ < max_;
  }
  Ticket opened() {
    std::lock_guard lock(mu_);
    ++open_;
    return Ticket(shared_from_this());
  }
  // Waits until a connection ends (or wake() is called); returns at once
  // when there is room.
  asio::awaitable<void> room() {
    std::size_t open = 0;
    bool log = false;
    {
      std::lock_guard lock(mu_);
      if (open_ < max_) co_return;
      open = open_;
      paused_ = true;
      if (!episode_) {
        episode_ = true;
        since_ = std::chrono::steady_clock::now();
        log = true;
      }
    }
    if (log)
      logging::get(logging::kAppTarget)
          ->warn(
              "Accepting paused: {} connections open, the most the server holds at once; new connections wait "
              "in the listen backlog until some end",
              open);
    asio::steady_timer wait(executor_, asio::steady_timer::time_point::max());
    // Cleared however the wait ends, its frame destroyed with its context
    // included.
    struct Waiting {
      Admission& admission;
      ~Waiting() { admission.waiter_ = nullptr; }
    } waiting{*this};
    waiter_ = &wait;
    error_code ec;
    co_await wait.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  void wake() {
    if (waiter_ != nullptr) waiter_->cancel();
  }
  // The accept loop has ended: a connection's end posts nothing more.
  void end() {
    std::lock_guard lock(mu_);
    ended_ = true;
  }

 private:
  void closed() {
    std::size_t open = 0;
    double paused_for = 0;
    bool log = false;
    {
      std::lock_guard lock(mu_);
      open = --open_;
      if (paused_ && !ended_) {
        paused_ = false;
        asio::post(executor_, [self = shared_from_this()] { self->wake(); });
      }
      if (episode_ && open_ + margin_ <= max_) {
        episode_ = false;
        paused_for = std::chrono::duration<double>(std::chrono::steady_clock::now() - since_).count();
        log = true;
      }
    }
    if (log)
      logging::get(logging::kAppTarget)
          ->info("Accepting freely again: {} connections open of at most {} (at the bound for {:.1f} s)", open, max_,
                 paused_for);
  }

  const std::size_t max_;
  const std::size_t margin_;
  asio::any_io_executor executor_;
  std::mutex mu_;
  std::size_t open_ = 0;
  bool paused_ = false;   // the accept loop waits for a connection to end
  bool episode_ = false;  // pausing was logged, and not yet the count well below the bound
  bool ended_ = false;
  std::chrono::steady_clock::time_point since_;
  asio::steady_timer* waiter_ = nullptr;  // the accept loop's executor only
};

// An upgrade request's answer whose hand-over takes a place among the
// connections for the upgraded socket, before the HTTP connection's own
// place goes with its task.
asio::awaitable<Response> with_place_for_upgrade(const Service& inner, Request req,
                                                 std::shared_ptr<Admission> admission) {
  auto res = co_await inner(std::move(req));
  if (res.on_upgrade)
    res.on_upgrade = [up = std::move(res.on_upgrade),
                      admission = std::move(admission)](std::shared_ptr<UpgradedConnection> conn) {
      conn->keep_place(std::make_shared<Admission::Ticket>(admission->opened()));
      return up(std::move(conn));
    };
  co_return res;
}

}  // namespace

asio::awaitable<void> serve(tcp::acceptor listener, Service service, ServerOptions options) {
  std::unique_ptr<IoPool> own_pool;
  IoPool* pool = options.workers;
  if (pool == nullptr) {
    own_pool = std::make_unique<IoPool>(0);
    pool = own_pool.get();
  }
  if (!options.bodies) options.bodies = BodyCount::create(options.body_bytes, options.body_bytes_per_client);
  if (!options.stopper) options.stopper = Stopper::create();
  auto bodies = options.bodies;
  auto spool = options.spool;
  auto stopper = options.stopper;
  auto admission = std::make_shared<Admission>(options.max_connections, listener.get_executor());
  // An upgraded connection (a WebSocket) leaves its HTTP connection's task
  // and keeps its descriptor: it holds a place of its own. Only requests
  // that ask for an upgrade pass through the wrapper's coroutine.
  if (options.max_connections != std::numeric_limits<std::size_t>::max())
    service = [inner = std::move(service), admission](Request req) -> asio::awaitable<Response> {
      if (!req.headers.contains("upgrade")) return inner(std::move(req));
      return with_place_for_upgrade(inner, std::move(req), admission);
    };
  auto shared = std::make_shared<const detail::Shared>(
      detail::Shared{std::move(service), std::move(options), std::move(bodies), std::move(spool)});
  auto log = logging::get(logging::kServerTarget);
  // However the loop ends (its frame may also be destroyed with its
  // context), connections that end later post nothing to it.
  struct Ended {
    std::shared_ptr<Admission> admission;
    ~Ended() { admission->end(); }
  } ended{admission};

  // The stop closes the listener: new connections are refused from then on.
  auto stop_watch = stopper->watch(listener.get_executor());
  stop_watch.on_stop([&listener, admission] {
    error_code ec;
    listener.close(ec);
    admission->wake();
  });
  while (!stopper->stopping()) {
    // At the bound, the kernel's backlog holds new connections until one
    // ends.
    if (!admission->has_room()) {
      co_await admission->room();
      continue;
    }
    auto ex = pool->next();
    tcp::socket socket(ex);
    error_code ec;
    co_await listener.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (stopper->stopping()) break;
    if (!ec) {
      // The connection's coroutine is made and started on its worker, not
      // here: a frame lives and dies on one thread. Its ticket goes when the
      // coroutine ends, or with its frame.
      // It runs on a client slot of its own (see ClientExecutor), given
      // back with its ticket.
      asio::post(ex, [ex, socket = std::move(socket), shared, ticket = admission->opened()]() mutable {
        struct Place {
          Admission::Ticket ticket;
          ClientSlot::Lease slot;
        } place{std::move(ticket), {}};
        const auto on_slot = with_slot(ex, place.slot.get());
        auto watchdog = detail::watch_connection(std::move(socket), shared->options);
        asio::co_spawn(on_slot, detail::serve_connection(std::move(watchdog), shared, std::move(place)),
                       asio::detached);
      });
      continue;
    }
    if (detail::is_connection_error(ec)) continue;
    // Typically out of descriptors: give the other connections time to end.
    log->error("accept error: {}", ec.message());
    asio::steady_timer pause(listener.get_executor(), std::chrono::seconds(1));
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace davrel::http
