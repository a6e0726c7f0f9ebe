// HTTP/2 over cleartext with prior knowledge, driven by nghttp2. One reader
// feeds the socket's bytes to the session, one writer sends what the session
// has queued, and each request stream runs the service in a coroutine of its
// own on the connection's executor (so nothing here needs locking).
#include "common/logging.hpp"
#include "http/connection.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <nghttp2/nghttp2.h>

#include <charconv>
#include <cstring>
#include <unordered_map>

namespace davrel::http::detail {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

struct Stream {
  std::int32_t id = 0;
  Request req;
  std::size_t header_bytes = 0;
  bool headers_too_large = false;
  std::string cookie;  // every cookie field, joined
  bool dispatched = false;
  bool request_ended = false;  // END_STREAM seen from the client
  bool closed = false;         // nghttp2 closed the stream
  // The response body, handed to nghttp2 piece by piece.
  std::string body;
  std::size_t sent = 0;
};

class H2Connection : public std::enable_shared_from_this<H2Connection> {
 public:
  H2Connection(tcp::socket& socket, Watchdog& watchdog, std::shared_ptr<const Shared> shared)
      : socket_(socket),
        watchdog_(watchdog),
        shared_(std::move(shared)),
        wake_writer_(socket.get_executor()),
        log_(logging::get(logging::kServerTarget)) {}

  ~H2Connection() {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  asio::awaitable<void> run(std::string initial);

 private:
  // nghttp2 callbacks; `user_data` is the connection.
  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data);
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                       const uint8_t* value, size_t valuelen, uint8_t flags, void* user_data);
  static int on_data_chunk(nghttp2_session*, uint8_t flags, int32_t stream_id, const uint8_t* data,
                           size_t len, void* user_data);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data);
  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user_data);
  static int on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* user_data);
  static ssize_t read_body(nghttp2_session*, int32_t stream_id, uint8_t* buf, size_t length,
                           uint32_t* data_flags, nghttp2_data_source* source, void* user_data);

  Stream* find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }
  void dispatch(Stream& s);
  asio::awaitable<void> handle(std::shared_ptr<Stream> stream);
  void respond(Stream& s, Response& res);
  void refuse(std::int32_t id, uint32_t code) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, code);
  }
  void wake() { wake_writer_.cancel(); }
  void idle_if_quiet() {
    if (active_ == 0) watchdog_.expires_after(shared_->options.idle_timeout);
  }

  asio::awaitable<void> reader();
  asio::awaitable<void> writer();
  void close() {
    if (closed_) return;
    closed_ = true;
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    wake();
  }

  tcp::socket& socket_;
  Watchdog& watchdog_;
  std::shared_ptr<const Shared> shared_;
  asio::steady_timer wake_writer_;
  std::shared_ptr<spdlog::logger> log_;
  nghttp2_session* session_ = nullptr;
  std::unordered_map<std::int32_t, std::shared_ptr<Stream>> streams_;
  std::size_t active_ = 0;  // handlers running, including those of reset streams
  bool closed_ = false;
  bool done_ = false;  // the session wants neither to read nor to write
};

int H2Connection::on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  auto* self = static_cast<H2Connection*>(user_data);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto s = std::make_shared<Stream>();
  s->id = frame->hd.stream_id;
  s->req.version = Version::http2;
  self->streams_[s->id] = std::move(s);
  return 0;
}

int H2Connection::on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                            size_t namelen, const uint8_t* value, size_t valuelen, uint8_t,
                            void* user_data) {
  auto* self = static_cast<H2Connection*>(user_data);
  // Trailers (a second HEADERS frame) carry nothing the service reads.
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  Stream* s = self->find(frame->hd.stream_id);
  if (s == nullptr) return 0;
  // Counted as SETTINGS_MAX_HEADER_LIST_SIZE counts: 32 bytes per field.
  s->header_bytes += namelen + valuelen + 32;
  if (s->header_bytes > self->shared_->options.max_header_bytes) {
    s->headers_too_large = true;
    s->req.headers = Headers{};
    return 0;
  }
  if (s->headers_too_large) return 0;
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  if (!n.empty() && n.front() == ':') {
    if (n == ":method")
      s->req.method = v;
    else if (n == ":path")
      s->req.target = v;
    else if (n == ":authority")
      s->req.headers.add("host", std::string(v));
    return 0;
  }
  // HTTP/2 may split cookies into several fields; the service sees one, as
  // an HTTP/1.1 client would send it.
  if (n == "cookie") {
    if (!s->cookie.empty()) s->cookie += "; ";
    s->cookie += v;
    return 0;
  }
  if (n == "host" && s->req.headers.contains("host")) return 0;  // :authority wins
  s->req.headers.add(std::string(n), std::string(v));
  return 0;
}

int H2Connection::on_data_chunk(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data, size_t len,
                                void* user_data) {
  auto* self = static_cast<H2Connection*>(user_data);
  Stream* s = self->find(stream_id);
  if (s == nullptr || s->req.body_too_large || s->dispatched) return 0;
  if (s->req.body.size() + len > self->shared_->options.max_body_bytes) {
    // Over the bound: nothing more is kept, and the service answers now; the
    // rest of the body is read and dropped (the flow-control window is still
    // given back) until the answer ends the stream.
    s->req.body_too_large = true;
    std::string().swap(s->req.body);
    self->dispatch(*s);
    return 0;
  }
  s->req.body.append(reinterpret_cast<const char*>(data), len);
  return 0;
}

int H2Connection::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  auto* self = static_cast<H2Connection*>(user_data);
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  Stream* s = self->find(frame->hd.stream_id);
  if (s == nullptr) return 0;
  if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
    s->request_ended = true;
    if (!s->dispatched) self->dispatch(*s);
  } else if (frame->hd.type == NGHTTP2_HEADERS && s->headers_too_large && !s->dispatched) {
    self->dispatch(*s);  // answered 431 without waiting for the body
  }
  return 0;
}

int H2Connection::on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  auto* self = static_cast<H2Connection*>(user_data);
  if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
      !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM))
    return 0;
  // The answer is complete but the client is still sending a body we do not
  // want: tell it to stop.
  Stream* s = self->find(frame->hd.stream_id);
  if (s != nullptr && !s->request_ended) self->refuse(s->id, NGHTTP2_NO_ERROR);
  return 0;
}

int H2Connection::on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t, void* user_data) {
  auto* self = static_cast<H2Connection*>(user_data);
  auto it = self->streams_.find(stream_id);
  if (it == self->streams_.end()) return 0;
  it->second->closed = true;  // a running handler sees this and drops its answer
  self->streams_.erase(it);
  return 0;
}

ssize_t H2Connection::read_body(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* data_flags,
                                nghttp2_data_source* source, void*) {
  auto* s = static_cast<Stream*>(source->ptr);
  std::size_t n = std::min(length, s->body.size() - s->sent);
  std::memcpy(buf, s->body.data() + s->sent, n);
  s->sent += n;
  if (s->sent == s->body.size()) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

void H2Connection::dispatch(Stream& s) {
  s.dispatched = true;
  if (!s.cookie.empty()) s.req.headers.add("cookie", std::move(s.cookie));
  // Streams reset by the client leave their handlers running; bound those
  // too, so resetting streams cannot pile up work.
  if (active_ >= 2 * static_cast<std::size_t>(shared_->options.max_concurrent_streams)) {
    refuse(s.id, NGHTTP2_REFUSED_STREAM);
    return;
  }
  ++active_;
  watchdog_.never();
  asio::co_spawn(socket_.get_executor(), handle(streams_.at(s.id)), asio::detached);
}

asio::awaitable<void> H2Connection::handle(std::shared_ptr<Stream> stream) {
  auto self = shared_from_this();
  Response res;
  if (stream->headers_too_large) {
    res = Response::empty(431);
  } else if (stream->req.method.empty() || stream->req.target.empty()) {
    res = Response::empty(400);  // CONNECT without :path, which nothing here serves
  } else {
    bool failed = false;
    try {
      res = co_await shared_->service(std::move(stream->req));
    } catch (const std::exception& e) {
      log_->error("service failed: {}", e.what());
      failed = true;
    } catch (...) {
      log_->error("service failed");
      failed = true;
    }
    if (failed) res = Response::empty(500);
  }
  --active_;
  if (closed_) co_return;
  idle_if_quiet();
  if (stream->closed) co_return;
  respond(*stream, res);
  wake();
}

void H2Connection::respond(Stream& s, Response& res) {
  if (res.status < 200 || res.status > 999) {
    // No interim answers and no upgrades over HTTP/2.
    if (res.status != 101) log_->error("service answered {} over HTTP/2", res.status);
    res = Response::empty(res.status == 101 ? 400 : 500);
  }
  bool head_request = s.req.method == "HEAD";
  char status_text[8];
  auto status_end = std::to_chars(status_text, status_text + sizeof status_text, res.status).ptr;
  char length_text[24];
  std::size_t length_size = 0;

  std::vector<std::string> lowered;
  lowered.reserve(res.headers.size());
  std::vector<nghttp2_nv> nvs;
  nvs.reserve(res.headers.size() + 2);
  auto add = [&](std::string_view n, std::string_view v) {
    nvs.push_back(nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                             reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                             NGHTTP2_NV_FLAG_NONE});
  };
  add(":status", std::string_view(status_text, static_cast<std::size_t>(status_end - status_text)));
  std::optional<std::string_view> declared_length;
  for (const auto& h : res.headers.items()) {
    if (!is_valid_header_name(h.name) || !is_valid_header_value(h.value)) continue;
    // Connection-specific fields do not exist in HTTP/2.
    if (iequals(h.name, "connection") || iequals(h.name, "keep-alive") || iequals(h.name, "transfer-encoding") ||
        iequals(h.name, "upgrade") || iequals(h.name, "proxy-connection"))
      continue;
    if (iequals(h.name, "content-length")) {
      declared_length = h.value;
      continue;
    }
    lowered.push_back(to_lower(h.name));
    add(lowered.back(), h.value);
  }
  bool with_body = status_has_body(res.status) && !head_request && !res.body.empty();
  if (status_has_body(res.status)) {
    if (!head_request || !res.body.empty()) {
      length_size = static_cast<std::size_t>(
          std::to_chars(length_text, length_text + sizeof length_text, res.body.size()).ptr - length_text);
      add("content-length", std::string_view(length_text, length_size));
    } else if (declared_length) {
      add("content-length", *declared_length);
    }
  }

  nghttp2_data_provider provider{};
  if (with_body) {
    s.body = std::move(res.body);
    s.sent = 0;
    provider.source.ptr = &s;
    provider.read_callback = &H2Connection::read_body;
  }
  int rv = nghttp2_submit_response(session_, s.id, nvs.data(), nvs.size(), with_body ? &provider : nullptr);
  if (rv != 0) {
    log_->error("HTTP/2 response not sent: {}", nghttp2_strerror(rv));
    refuse(s.id, NGHTTP2_INTERNAL_ERROR);
  }
}

asio::awaitable<void> H2Connection::reader() {
  std::vector<uint8_t> buf(16 * 1024);
  error_code ec;
  while (!closed_ && !done_) {
    idle_if_quiet();
    auto n = co_await socket_.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || closed_) break;
    auto rv = nghttp2_session_mem_recv(session_, buf.data(), n);
    if (rv < 0) {
      // A protocol error: nghttp2 queued a GOAWAY; let the writer send it.
      log_->debug("HTTP/2 session error: {}", nghttp2_strerror(static_cast<int>(rv)));
      nghttp2_session_terminate_session(session_, NGHTTP2_PROTOCOL_ERROR);
      wake();
      break;
    }
    wake();
  }
  // A client that half-closes still gets the answers it asked for.
  if (ec && ec != asio::error::eof) close();
  if (!closed_ && !done_) {
    // Nothing more will be read; only what is queued goes out.
    done_ = true;
    wake();
  }
}

asio::awaitable<void> H2Connection::writer() {
  std::string out;
  error_code ec;
  while (!closed_) {
    out.clear();
    for (;;) {
      const uint8_t* data = nullptr;
      auto n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        log_->debug("HTTP/2 send error: {}", nghttp2_strerror(static_cast<int>(n)));
        close();
        co_return;
      }
      if (n == 0) break;
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      if (out.size() >= 64 * 1024) break;
    }
    if (!out.empty()) {
      if (active_ == 0) watchdog_.expires_after(shared_->options.io_timeout);
      co_await asio::async_write(socket_, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        close();
        co_return;
      }
      idle_if_quiet();
      continue;
    }
    bool wants = nghttp2_session_want_read(session_) || nghttp2_session_want_write(session_);
    if (!wants || (done_ && active_ == 0 && !nghttp2_session_want_write(session_))) {
      close();
      co_return;
    }
    // Sleep until the reader or a finished handler has something queued.
    wake_writer_.expires_at(asio::steady_timer::time_point::max());
    co_await wake_writer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

asio::awaitable<void> H2Connection::run(std::string initial) {
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(cbs, &on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &on_data_chunk);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &on_frame_recv);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &on_frame_send);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &on_stream_close);
  int rv = nghttp2_session_server_new(&session_, cbs, this);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) {
    session_ = nullptr;
    co_return;
  }

  const auto& o = shared_->options;
  nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, o.max_concurrent_streams},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(o.max_header_bytes)},
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
  };
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));

  auto rv2 = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(initial.data()), initial.size());
  if (rv2 < 0) nghttp2_session_terminate_session(session_, NGHTTP2_PROTOCOL_ERROR);

  using namespace asio::experimental::awaitable_operators;
  co_await (reader() && writer());
  // Handlers still running keep this object (and the session) alive, but
  // they see `closed_` and leave the socket alone.
  closed_ = true;
}

}  // namespace

asio::awaitable<void> serve_http2(tcp::socket& socket, std::string initial, Watchdog& watchdog,
                                  std::shared_ptr<const Shared> shared) {
  auto conn = std::make_shared<H2Connection>(socket, watchdog, std::move(shared));
  co_await conn->run(std::move(initial));
}

}  // namespace davrel::http::detail
