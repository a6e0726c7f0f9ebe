#include "domains/realtime/socket.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/websocket.hpp>

#include <boost/asio/any_completion_handler.hpp>

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <functional>
#include <optional>
#include <vector>

#include "common/logging.hpp"

namespace davrel::realtime {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::awaitable;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::string_view kLogTarget = "davrel_server::realtime";
// The most bytes one gathered write takes from the queue (a single larger
// frame still goes whole), and the most frames: the kernel's bound on the
// pieces of one sendmsg.
constexpr std::size_t kBatchBytes = 256 * 1024;
constexpr std::size_t kBatchFrames = IOV_MAX;
// The most bytes one writer sends before it lets the other connections of
// its thread run.
constexpr std::size_t kTurnBytes = 1024 * 1024;
// How long a client gets for the closing handshake when the server stops.
constexpr std::chrono::milliseconds kGoingAwayBound{5000};
// The most the read buffer keeps between messages.
constexpr std::size_t kRestingReadBuffer = 4 * 1024;

using Clock = std::chrono::steady_clock;

// The write side of one connection's TCP socket, shared by two writers
// that take turns: Beast (its 101 answer, pongs, pings, the close frame)
// and the socket's writer (the queued event frames, sent straight from
// their shared buffers). Only one write runs at a time and each one is
// whole before the next starts, so no frame lands inside another; a write
// of Beast's that comes while the writer's runs is held and goes next, in
// the order written.
//
// It also keeps the bound on progress: while a write waits for the client
// to take bytes, a watchdog closes the connection once nothing was taken
// for `window`.
struct Lane {
  Lane(tcp::socket::executor_type ex) : watchdog(ex) {}

  bool busy = false;
  // Beast's write held while the lane was busy.
  std::vector<asio::const_buffer> held_buffers;
  asio::any_completion_handler<void(error_code, std::size_t)> held;
  // Since when a write has waited without the client taking a byte.
  std::optional<Clock::time_point> stalled_since;
  std::chrono::milliseconds window{30000};
  asio::steady_timer watchdog;
  bool watchdog_armed = false;
  // Runs when Beast's write is done and the lane is free (the writer goes on).
  std::function<void()> on_free;
  // Runs when the window passed without progress (closes the connection).
  std::function<void()> on_stall;

  void took_bytes() { stalled_since.reset(); }

  // A write is to wait for the client: starts the window if none runs.
  static void waiting(const std::shared_ptr<Lane>& lane) {
    if (!lane->stalled_since) lane->stalled_since = Clock::now();
    if (!lane->watchdog_armed) watch(lane);
  }

  static void watch(const std::shared_ptr<Lane>& lane) {
    lane->watchdog_armed = true;
    lane->watchdog.expires_at(*lane->stalled_since + lane->window);
    lane->watchdog.async_wait([weak = std::weak_ptr<Lane>(lane)](error_code ec) {
      auto lane = weak.lock();
      if (!lane) return;
      lane->watchdog_armed = false;
      if (ec || !lane->busy || !lane->stalled_since) return;  // stopped, or moving: the next wait arms it
      if (Clock::now() < *lane->stalled_since + lane->window) return watch(lane);
      if (lane->on_stall) lane->on_stall();
    });
  }
};

// Writes Beast's bytes whole, holding the lane meanwhile; then Beast's
// handler, then the writer's turn.
void beast_write(const std::shared_ptr<Lane>& lane, tcp::socket& socket, std::vector<asio::const_buffer> buffers,
                 asio::any_completion_handler<void(error_code, std::size_t)> handler) {
  lane->busy = true;
  Lane::waiting(lane);
  asio::async_write(socket, buffers, [lane, h = std::move(handler)](error_code ec, std::size_t n) mutable {
    lane->busy = false;
    if (!ec) lane->took_bytes();
    std::move(h)(ec, n);
    if (lane->on_free) lane->on_free();
  });
}

// The socket after the HTTP layer has written the 101 answer. Reads first
// yield the bytes the HTTP layer had read past the request; the first
// response head written to it (Beast's own 101, produced when it takes
// over the stream) is swallowed, since the client already has one. Beast's
// later writes go through the lane (see Lane).
class HandedOver {
 public:
  using executor_type = tcp::socket::executor_type;
  using next_layer_type = tcp::socket;

  HandedOver(tcp::socket socket, std::string buffered)
      : socket_(std::move(socket)), lane_(std::make_shared<Lane>(socket_.get_executor())), pre_(std::move(buffered)) {}

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  tcp::socket& next_layer() noexcept { return socket_; }
  const tcp::socket& next_layer() const noexcept { return socket_; }
  const std::shared_ptr<Lane>& lane() const noexcept { return lane_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& b) {
          if (off_ < pre_.size()) {
            std::size_t n = asio::buffer_copy(b, asio::buffer(pre_) + off_);
            off_ += n;
            if (off_ == pre_.size()) {
              std::string().swap(pre_);
              off_ = 0;
            }
            auto ex = asio::get_associated_executor(handler, socket_.get_executor());
            asio::post(ex, [h = std::move(handler), n]() mutable { std::move(h)(error_code{}, n); });
            return;
          }
          socket_.async_read_some(b, std::move(handler));
        },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& b) {
          if (!head_done_) {
            auto ex = asio::get_associated_executor(handler, socket_.get_executor());
            std::size_t n = swallow(b);
            asio::post(ex, [h = std::move(handler), n]() mutable { std::move(h)(error_code{}, n); });
            return;
          }
          std::vector<asio::const_buffer> all(asio::buffer_sequence_begin(b), asio::buffer_sequence_end(b));
          if (lane_->busy) {
            // Beast writes one thing at a time: at most one is ever held.
            lane_->held_buffers = std::move(all);
            // (Constructed and swapped in: Asio 1.81's move assignment of
            // any_completion_handler wraps the source in itself.)
            asio::any_completion_handler<void(error_code, std::size_t)>(std::move(handler)).swap(lane_->held);
            return;
          }
          beast_write(lane_, socket_, std::move(all), std::move(handler));
        },
        token, buffers);
  }

  // Starts Beast's held write, if any (the lane is free).
  bool run_held() {
    if (!lane_->held) return false;
    auto h = std::move(lane_->held);
    lane_->held = nullptr;
    beast_write(lane_, socket_, std::move(lane_->held_buffers), std::move(h));
    return true;
  }

 private:
  // Consumes bytes up to the end of the head ("\r\n\r\n").
  template <class ConstBuffers>
  std::size_t swallow(const ConstBuffers& b) {
    static constexpr char kEnd[] = "\r\n\r\n";
    std::size_t n = 0;
    for (auto it = asio::buffer_sequence_begin(b); it != asio::buffer_sequence_end(b); ++it) {
      asio::const_buffer cb(*it);
      const char* p = static_cast<const char*>(cb.data());
      for (std::size_t i = 0; i < cb.size(); ++i) {
        ++n;
        matched_ = p[i] == kEnd[matched_] ? matched_ + 1 : (p[i] == '\r' ? 1 : 0);
        if (matched_ == 4) {
          head_done_ = true;
          return n;
        }
      }
    }
    return n;
  }

  tcp::socket socket_;
  std::shared_ptr<Lane> lane_;
  std::string pre_;
  std::size_t off_ = 0;
  bool head_done_ = false;
  int matched_ = 0;
};

template <class Handler>
void async_teardown(beast::role_type role, HandedOver& s, Handler&& handler) {
  websocket::async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

struct Socket {
  Socket(HandedOver s, std::shared_ptr<Outbox> o, Identity who)
      : ws(std::move(s)), out(std::move(o)), id(std::move(who)) {}
  websocket::stream<HandedOver> ws;
  std::shared_ptr<Outbox> out;
  Identity id;
  // The frames taken from the queue and not yet sent whole: from `head`,
  // the first of them `sent` bytes into the wire.
  std::vector<Frame> batch;
  std::size_t head = 0;
  std::size_t sent = 0;
  bool writer_done = false;
  bool going_away = false;  // the server stops: close with 1001 once the queue is sent
  std::shared_ptr<void> place;  // among the connections the server holds at once

  Lane& lane() { return *ws.next_layer().lane(); }
  tcp::socket& tcp() { return ws.next_layer().next_layer(); }
  void close_tcp() {
    error_code ec;
    tcp().close(ec);
  }
  // Drops the frames of `n` bytes sent from the batch.
  void consume(std::size_t n) {
    while (n > 0) {
      const std::size_t left = batch[head]->size() - sent;
      if (n < left) {
        sent += n;
        return;
      }
      n -= left;
      batch[head++].reset();
      sent = 0;
    }
    if (head == batch.size()) {
      batch.clear();
      head = 0;
    }
  }
};

void finish(const std::shared_ptr<Socket>& s);
void wait_writable(const std::shared_ptr<Socket>& s);

// The writer: sends what the queue holds, in gathered writes straight from
// the shared frames, until the queue is empty (the writer is then idle, and
// the queue's ready hook calls it again) or the client's buffer is full (it
// continues once the socket is writable). Runs on the socket's executor and
// never blocks: a frame pushed to an idle socket leaves in the same turn as
// it is taken, with no timer and no coroutine in between.
void pump(const std::shared_ptr<Socket>& s) {
  Lane& lane = s->lane();
  if (lane.busy) return;
  // Beast's frame goes next, between two of ours: never inside one that is
  // partly sent.
  if (s->sent == 0 && s->ws.next_layer().run_held()) return;
  if (s->writer_done) return;
  std::size_t budget = kTurnBytes;
  for (;;) {
    if (s->head == s->batch.size()) {
      auto taken = s->out->take(s->batch, kBatchBytes, kBatchFrames);
      if (taken.frames == 0) {
        if (taken.closed) return finish(s);
        // Idle: an idle socket keeps no batch.
        if (s->batch.capacity() > 64) std::vector<Frame>().swap(s->batch);
        return;
      }
    }
    if (!s->ws.is_open()) {
      // Beast has sent or answered a close: no data frame may follow it.
      s->batch.clear();
      s->head = s->sent = 0;
      s->out->close();
      std::vector<Frame> drop;
      while (!s->out->take(drop, kBatchBytes, kBatchFrames).closed) drop.clear();
      return finish(s);
    }
    iovec iov[kBatchFrames];
    std::size_t count = 0;
    // With a frame of Beast's waiting, only the rest of the partly sent
    // frame goes before it.
    const std::size_t limit = s->sent > 0 && lane.held ? 1 : kBatchFrames;
    for (std::size_t i = s->head; i < s->batch.size() && count < limit; ++i, ++count) {
      auto w = s->batch[i]->wire();
      const std::size_t skip = i == s->head ? s->sent : 0;
      iov[count].iov_base = const_cast<char*>(w.data() + skip);
      iov[count].iov_len = w.size() - skip;
    }
    // A single piece (a lone event, the common case at a steady pace) goes
    // by send(), which spares the kernel copying in a message header and
    // an iovec array.
    ssize_t n;
    if (count == 1) {
      n = ::send(s->tcp().native_handle(), iov[0].iov_base, iov[0].iov_len, MSG_NOSIGNAL | MSG_DONTWAIT);
    } else {
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = count;
      n = ::sendmsg(s->tcp().native_handle(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return wait_writable(s);
      // The connection is gone; the reader sees it too.
      s->writer_done = true;
      s->out->close();
      s->close_tcp();
      return;
    }
    lane.took_bytes();
    s->consume(static_cast<std::size_t>(n));
    if (lane.held && s->sent == 0) return pump(s);  // Beast's turn
    if (s->head != s->batch.size()) return wait_writable(s);  // the client's buffer is full
    if (static_cast<std::size_t>(n) >= budget) {
      asio::post(s->ws.get_executor(), [s] { pump(s); });
      return;
    }
    budget -= static_cast<std::size_t>(n);
  }
}

void wait_writable(const std::shared_ptr<Socket>& s) {
  auto lane = s->ws.next_layer().lane();
  lane->busy = true;
  Lane::waiting(lane);
  s->tcp().async_wait(tcp::socket::wait_write, [s](error_code ec) {
    s->lane().busy = false;
    if (ec) {
      s->writer_done = true;
      s->out->close();
      s->close_tcp();
      s->ws.next_layer().run_held();  // fails at once, and Beast learns of it
      return;
    }
    pump(s);
  });
}

// The queue is closed and sent: the closing handshake the cause asks for.
void finish(const std::shared_ptr<Socket>& s) {
  s->writer_done = true;
  if (!s->ws.is_open()) return;
  if (s->out->overflowed()) {
    asio::co_spawn(
        s->ws.get_executor(),
        [s]() -> awaitable<void> {
          error_code ec;
          co_await s->ws.async_close(websocket::close_reason(websocket::close_code::try_again_later),
                                     asio::redirect_error(asio::use_awaitable, ec));
          s->close_tcp();
        },
        asio::detached);
  } else if (s->going_away) {
    // The reader takes the client's answering close frame and ends the
    // session. The closing handshake, the client's closing of its end
    // included, is bounded more tightly than a write: the server is
    // stopping, and a client that never closes must not hold it up.
    asio::co_spawn(
        s->ws.get_executor(),
        [s]() -> awaitable<void> {
          asio::steady_timer bound(s->ws.get_executor(), kGoingAwayBound);
          bound.async_wait([s](error_code ec) {
            if (!ec) s->close_tcp();
          });
          error_code ec;
          co_await s->ws.async_close(websocket::close_reason(websocket::close_code::going_away),
                                     asio::redirect_error(asio::use_awaitable, ec));
          bound.cancel();
          if (ec) s->close_tcp();
        },
        asio::detached);
  }
}

// Wires the writer to its queue and its lane.
void start_writer(const std::shared_ptr<Socket>& s, const GatewaySettings& settings) {
  std::weak_ptr<Socket> weak = s;
  Lane& lane = s->lane();
  lane.window = settings.write_timeout;
  lane.on_free = [weak] {
    if (auto s = weak.lock()) pump(s);
  };
  lane.on_stall = [weak, window = settings.write_timeout] {
    auto s = weak.lock();
    if (!s) return;
    logging::get(kLogTarget)
        ->warn("Closed the WebSocket of {} ({}): the client took no bytes for {} ms", s->id.username,
               s->id.user_id.to_string(), window.count());
    // Fails the waiting write and the pending read.
    s->close_tcp();
  };
  s->out->on_ready([weak] {
    if (auto s = weak.lock()) pump(s);
  });
  // Over its bound while a write waits for the client: the close frame
  // could not get through behind it, so the connection ends now; otherwise
  // the writer finds the queue closed and sends the close frame.
  s->out->on_overflow([weak, max = settings.outbox.max_bytes] {
    auto s = weak.lock();
    if (!s) return;
    logging::get(kLogTarget)
        ->warn("Closing the WebSocket of {} ({}): more than {} bytes waiting to be sent", s->id.username,
               s->id.user_id.to_string(), max);
    if (s->lane().busy) s->close_tcp();
  });
  pump(s);
}

}  // namespace

awaitable<void> run_socket(std::shared_ptr<http::UpgradedConnection> conn, Services services, Identity identity,
                           GatewaySettings settings, SocketSlot slot, Stopper::Watch stop) {
  auto ex = co_await asio::this_coro::executor;
  auto out = std::make_shared<Outbox>(ex, settings.outbox);
  auto s = std::make_shared<Socket>(HandedOver(conn->take_socket(), conn->take_buffered()), out, identity);
  s->place = conn->take_place();
  conn.reset();

  websocket::stream_base::timeout t{};
  t.handshake_timeout = settings.write_timeout;  // also bounds the closing handshake
  t.idle_timeout = settings.idle_timeout;
  t.keep_alive_pings = true;
  s->ws.set_option(t);
  // Refuses (close code 1009) a frame whose header announces more than the
  // bound, counted with the frames of its message before it, as soon as the
  // header is read: a stalled frame cannot make the server hold more.
  s->ws.read_message_max(settings.max_message_bytes);

  // The handshake was checked and answered by the gateway route; Beast gets
  // a plain valid request so that it opens the stream (its answer is
  // swallowed by HandedOver).
  beast::http::request<beast::http::empty_body> req{beast::http::verb::get, "/", 11};
  req.set(beast::http::field::host, "localhost");
  req.set(beast::http::field::upgrade, "websocket");
  req.set(beast::http::field::connection, "upgrade");
  req.set(beast::http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  req.set(beast::http::field::sec_websocket_version, "13");
  error_code ec;
  co_await s->ws.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;

  auto bridge = std::make_shared<Bridge>(ex, std::move(services), identity, out);
  start_writer(s, settings);
  // Closing the queue lets the writer send what is queued, then the close
  // frame; events that come later are not taken.
  stop.on_stop([s, out] {
    s->going_away = true;
    out->close();
  });

  co_await bridge->start();
  {
    // Beast sizes a read to what the frame being read announces, so the
    // buffer is capped near the message bound too: a fragmented message
    // cannot make it double past it. One byte over the bound, so that after
    // a message's frames have filled the bound the next read still reaches
    // the next frame's header, which is refused with close code 1009; a
    // full buffer would fail the read without a close frame.
    beast::flat_buffer buffer(settings.max_message_bytes + 1);
    for (;;) {
      co_await s->ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      if (s->ws.got_text()) {
        std::string text = beast::buffers_to_string(buffer.data());
        buffer.consume(buffer.size());
        co_await bridge->on_text(std::move(text));
      } else {
        buffer.consume(buffer.size());
      }
      // A large message leaves no large buffer behind on an idle socket:
      // at rest it keeps what one read of Beast's takes at first (1.5 KiB).
      if (buffer.capacity() > kRestingReadBuffer) buffer.shrink_to_fit();
    }
  }
  co_await bridge->finish();
  out->close();
  s->close_tcp();
  // `slot` goes with this frame: the account's count covered the socket
  // until its clean-up was done.
}

}  // namespace davrel::realtime
