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

#include <algorithm>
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
// The most frames the writer sends in one system call.
constexpr std::size_t kBatchFrames = 32;
// How long a client gets for the closing handshake when the server stops.
constexpr std::chrono::milliseconds kGoingAwayBound{5000};
// The most the read buffer keeps between messages.
constexpr std::size_t kRestingReadBuffer = 4 * 1024;

// The socket after the HTTP layer has written the 101 answer. Reads first
// yield the bytes the HTTP layer had read past the request; the first
// response head written to it (Beast's own 101, produced when it takes
// over the stream) is swallowed, since the client already has one.
//
// It also lets the writer send several queued frames in one system call.
// While `hold(frame)` names the frame being written and more of the batch
// follow, the bytes Beast writes for that frame (its header and payload) are
// appended to a small buffer and reported written at once. The next write
// that is not held (the batch's last frame, or a control frame of Beast's:
// a pong, a ping, a close) sends the held bytes and its own in one gather
// write, so the wire order is the order Beast wrote in; Beast writes one
// frame at a time, so nothing lands inside a frame. The buffer is given back
// once sent: an idle socket keeps none.
class HandedOver {
 public:
  using executor_type = tcp::socket::executor_type;
  using next_layer_type = tcp::socket;

  HandedOver(tcp::socket socket, std::string buffered) : socket_(std::move(socket)), pre_(std::move(buffered)) {}

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  tcp::socket& next_layer() noexcept { return socket_; }
  const tcp::socket& next_layer() const noexcept { return socket_; }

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
          auto ex = asio::get_associated_executor(handler, socket_.get_executor());
          if (!head_done_) {
            std::size_t n = swallow(b);
            asio::post(ex, [h = std::move(handler), n]() mutable { std::move(h)(error_code{}, n); });
            return;
          }
          const std::size_t n = asio::buffer_size(b);
          if (held_for(b) && held_.size() + n <= kMaxHeld) {
            if (held_.empty()) held_.reserve(std::min<std::size_t>(kMaxHeld, 4 * n + 256));
            for (auto it = asio::buffer_sequence_begin(b); it != asio::buffer_sequence_end(b); ++it) {
              asio::const_buffer cb(*it);
              held_.append(static_cast<const char*>(cb.data()), cb.size());
            }
            asio::post(ex, [h = std::move(handler), n]() mutable { std::move(h)(error_code{}, n); });
            return;
          }
          if (held_.empty()) {
            socket_.async_write_some(b, std::move(handler));
            return;
          }
          std::vector<asio::const_buffer> all{asio::buffer(held_)};
          for (auto it = asio::buffer_sequence_begin(b); it != asio::buffer_sequence_end(b); ++it)
            all.emplace_back(*it);
          asio::async_write(socket_, std::move(all),
                            asio::bind_executor(ex, [this, h = std::move(handler), n](error_code ec, std::size_t) mutable {
                              std::string().swap(held_);
                              std::move(h)(ec, ec ? 0 : n);
                            }));
        },
        token, buffers);
  }

  // The frame whose bytes are to be held (see above), or null: write through.
  void hold(const std::string* frame) noexcept { hold_ = frame; }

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

  // Whether a write carries bytes of the held frame: its payload, or part
  // of it when Beast splits a message. Beast's header and control frames
  // live in its own buffers, never inside ours.
  template <class ConstBuffers>
  bool held_for(const ConstBuffers& b) const {
    if (!hold_) return false;
    const char* lo = hold_->data();
    const char* hi = lo + hold_->size();
    for (auto it = asio::buffer_sequence_begin(b); it != asio::buffer_sequence_end(b); ++it) {
      asio::const_buffer cb(*it);
      const char* p = static_cast<const char*>(cb.data());
      if (cb.size() > 0 && p >= lo && p < hi) return true;
    }
    return false;
  }

  // The most a batch holds before it is written through: bounds the buffer
  // and the bytes of one system call.
  static constexpr std::size_t kMaxHeld = 64 * 1024;

  tcp::socket socket_;
  const std::string* hold_ = nullptr;
  std::string held_;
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
  explicit Socket(HandedOver s) : ws(std::move(s)), write_timer(ws.get_executor()) {}
  websocket::stream<HandedOver> ws;
  // The write bound's watchdog: armed when a write starts and nothing is
  // armed yet, it checks the deadline of the write running when it fires.
  // Writes that follow each other only move the deadline, so a busy socket
  // costs no timer operation per frame.
  asio::steady_timer write_timer;
  std::chrono::steady_clock::time_point write_deadline;
  bool watchdog_armed = false;
  bool write_timed_out = false;
  bool writing = false;
  bool going_away = false;  // the server stops: close with 1001 once the queue is sent
  std::shared_ptr<void> place;  // among the connections the server holds at once

  void close_tcp() {
    error_code ec;
    ws.next_layer().next_layer().close(ec);
  }
};

void watch(const std::shared_ptr<Socket>& s) {
  s->watchdog_armed = true;
  s->write_timer.expires_at(s->write_deadline);
  s->write_timer.async_wait([s](error_code ec) {
    s->watchdog_armed = false;
    if (ec || !s->writing) return;  // stopped, or idle: the next write arms it again
    if (std::chrono::steady_clock::now() < s->write_deadline) return watch(s);  // a later write
    s->write_timed_out = true;
    s->close_tcp();
  });
}

// Starts the write bound for the write about to begin: a write still running
// when it passes closes the connection, which fails the write and the
// pending read.
void arm(const std::shared_ptr<Socket>& s, std::chrono::milliseconds bound) {
  s->write_deadline = std::chrono::steady_clock::now() + bound;
  if (!s->watchdog_armed) watch(s);
}

awaitable<void> write_loop(std::shared_ptr<Socket> s, std::shared_ptr<Outbox> out, Identity id,
                           GatewaySettings settings) {
  auto log = logging::get(kLogTarget);
  // However the writer ends, the watchdog (which holds the socket) stops.
  struct StopWatchdog {
    Socket& s;
    ~StopWatchdog() { s.write_timer.cancel(); }
  } stop_watchdog{*s};
  error_code ec;
  for (;;) {
    Frame f = co_await out->next();
    if (!f) break;
    // Frames already queued behind this one leave with it: the stream layer
    // holds each of them but the last, whose write sends the lot in one
    // system call. Each write is still bounded by the watchdog.
    for (std::size_t in_batch = 1; f; ++in_batch) {
      Frame following = in_batch < kBatchFrames ? out->try_next() : nullptr;
      s->ws.next_layer().hold(following ? f.get() : nullptr);
      arm(s, settings.write_timeout);
      s->ws.text(true);
      s->writing = true;
      co_await s->ws.async_write(asio::buffer(*f), asio::redirect_error(asio::use_awaitable, ec));
      s->writing = false;
      s->ws.next_layer().hold(nullptr);
      if (s->write_timed_out) {
        if (out->overflowed()) {
          log->warn("Closed the WebSocket of {} ({}): more than {} frames or {} bytes waiting to be sent",
                    id.username, id.user_id.to_string(), settings.outbox.max_frames, settings.outbox.max_bytes);
          co_return;
        }
        log->warn("Closed the WebSocket of {} ({}): a write took longer than {} ms", id.username,
                  id.user_id.to_string(), settings.write_timeout.count());
        out->close();
        co_return;
      }
      if (ec) {
        // The socket is gone; the reader sees it too.
        out->close();
        co_return;
      }
      f = std::move(following);
    }
  }
  if (out->overflowed()) {
    log->warn("Closing the WebSocket of {} ({}): more than {} frames or {} bytes waiting to be sent", id.username,
              id.user_id.to_string(), settings.outbox.max_frames, settings.outbox.max_bytes);
    arm(s, settings.write_timeout);
    s->writing = true;
    co_await s->ws.async_close(websocket::close_reason(websocket::close_code::try_again_later),
                               asio::redirect_error(asio::use_awaitable, ec));
    s->writing = false;
    s->close_tcp();
  } else if (s->going_away) {
    // The reader takes the client's answering close frame and ends the
    // session. The closing handshake, the client's closing of its end
    // included, is bounded more tightly than a write: the server is
    // stopping, and a client that never closes must not hold it up.
    arm(s, settings.write_timeout);
    asio::steady_timer bound(s->ws.get_executor(), kGoingAwayBound);
    bound.async_wait([s](error_code ec) {
      if (!ec) s->close_tcp();
    });
    s->writing = true;
    co_await s->ws.async_close(websocket::close_reason(websocket::close_code::going_away),
                               asio::redirect_error(asio::use_awaitable, ec));
    s->writing = false;
    bound.cancel();
    if (ec) s->close_tcp();
  }
}

}  // namespace

awaitable<void> run_socket(std::shared_ptr<http::UpgradedConnection> conn, Services services, Identity identity,
                           GatewaySettings settings, SocketSlot slot, Stopper::Watch stop) {
  auto ex = co_await asio::this_coro::executor;
  auto s = std::make_shared<Socket>(HandedOver(conn->take_socket(), conn->take_buffered()));
  s->place = conn->take_place();
  conn.reset();

  websocket::stream_base::timeout t{};
  t.handshake_timeout = settings.write_timeout;  // also bounds the closing handshake
  t.idle_timeout = settings.idle_timeout;
  t.keep_alive_pings = true;
  s->ws.set_option(t);
  // A message goes out as one frame, in one write, not cut into 4 KiB
  // frames that each cost a system call.
  s->ws.auto_fragment(false);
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

  auto out = std::make_shared<Outbox>(ex, settings.outbox);
  // Over its bound while a write is stuck: the close frame could not get
  // through behind it, so the connection ends now.
  out->on_overflow([weak = std::weak_ptr<Socket>(s)] {
    auto sock = weak.lock();
    if (sock && sock->writing) {
      sock->write_timed_out = true;
      sock->close_tcp();
    }
  });
  auto bridge = std::make_shared<Bridge>(ex, std::move(services), identity, out);
  asio::co_spawn(ex, write_loop(s, out, identity, settings), asio::detached);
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
