// The stream table: streams as they open and close, the line of complete
// requests, the handlers that answer them and the answers they submit.
#include "http/http2_connection.hpp"

#include "common/client_executor.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <charconv>
#include <vector>

namespace davrel::http::detail::h2 {

StreamTable::~StreamTable() {
  // A connection ends through close(), which drops every answer; this is
  // for one that never ran.
  for (auto& [id, s] : streams_) {
    s->drop_answer();
    recount(*s);
  }
}

bool StreamTable::any_receiving() const {
  return std::any_of(streams_.begin(), streams_.end(), [](const auto& e) { return e.second->receiving(); });
}

bool StreamTable::any_open() const {
  return std::any_of(streams_.begin(), streams_.end(), [](const auto& e) { return !e.second->closed; });
}

void StreamTable::open(std::int32_t id) {
  auto s = std::make_shared<Stream>();
  s->id = id;
  s->req.version = Version::http2;
  s->body_deadline = Clock::now() + c_.shared->options.io_timeout;
  next_body_due_ = std::min(next_body_due_, s->body_deadline);
  // A request on a quiet connection is progress; one more next to streams
  // that are stuck is not (their number is bounded by the stream limit).
  bool was_quiet = streams_.empty();
  streams_[id] = std::move(s);
  if (was_quiet)
    c_.progress();
  else
    c_.rearm();
  c_.writer.wake();  // the writer watches body deadlines
}

void StreamTable::frame_received(std::int32_t id, bool headers, bool ended) {
  Stream* s = find(id);
  if (s == nullptr) return;
  if (ended) {
    bool was_receiving = s->receiving();
    s->request_ended = true;
    if (was_receiving) {
      end_body(*s);
      ready(*s);
    }
  } else if (headers && s->headers_too_large && s->receiving()) {
    ready(*s);  // answered 431 without waiting for the body
  } else if (headers && s->receiving()) {
    reserve_body(*s);
  }
}

void StreamTable::closed(std::int32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  auto stream = std::move(it->second);
  streams_.erase(it);
  if (!stream->request_ended) {
    cut_short_.push_back(id);
    if (cut_short_.size() > c_.shared->options.max_concurrent_streams) cut_short_.pop_front();
  }
  stream->closed = true;  // a running handler sees this and drops its answer
  stream->end_waits();
  // A running handler still holds the request; it releases the body itself.
  if (!stream->dispatched) release_body(*stream);
  // Leaves the line, which thus holds open streams only.
  if (stream->waiting) std::erase(waiting_, id);
  unqueue(*stream, stream->queued);
  c_.writer.forget(*stream);
  stream->drop_answer();
  recount(*stream);
  c_.rearm();
}

void StreamTable::close_all() {
  for (auto& [id, s] : streams_) {
    s->end_waits();
    s->drop_answer();
    recount(*s);
    // A handler that runs holds its request's body, and its room, until
    // it returns.
    if (!s->dispatched) s->body_units.reset();
  }
  waiting_.clear();
}

void StreamTable::refuse(std::int32_t id, uint32_t code) {
  nghttp2_submit_rst_stream(c_.session, NGHTTP2_FLAG_NONE, id, code);
}

bool StreamTable::room_for_handler() const {
  const auto budget = c_.shared->options.max_queued_response_bytes;
  if (active_ == 0 && queued_bytes_ == 0) return true;
  if (c_.shared->answers_held->load(std::memory_order_relaxed) >= c_.shared->options.answer_memory_bytes) return false;
  const auto estimate = std::min(budget, std::max(budget / kBuildsPerBudget, largest_answer_));
  return queued_bytes_ + active_ * estimate < budget;
}

asio::awaitable<std::tuple<boost::system::error_code>> StreamTable::gone(Stream& s) {
  if (!s.gone) s.gone = std::make_unique<asio::steady_timer>(c_.socket.get_executor(), Clock::time_point::max());
  if (s.closed || c_.closed) s.gone->expires_at(Clock::now());
  return s.gone->async_wait(asio::as_tuple(asio::use_awaitable));
}

void StreamTable::recount(Stream& s) {
  const std::size_t now = s.closed ? 0 : s.body.size() - std::min(s.body.size(), s.framed_at);
  if (now == s.held) return;
  if (now > s.held)
    c_.shared->answers_held->fetch_add(now - s.held, std::memory_order_relaxed);
  else
    c_.shared->answers_held->fetch_sub(s.held - now, std::memory_order_relaxed);
  s.held = now;
}

void StreamTable::unqueue(Stream& s, std::size_t n) {
  if (n == 0) return;
  s.queued -= n;
  queued_bytes_ -= n;
  // The answer's buffer (or file) goes only once it is all framed.
  if (s.queued == 0 && s.stream_ended) {
    std::string().swap(s.body);
    s.file.reset();
  }
  resume_waiting();
}

void StreamTable::ready(Stream& s) {
  if (s.waiting || s.dispatched) return;
  if (!waiting_.empty() || !room_for_handler()) {
    // The client has not taken what it was sent, or enough answers are being
    // built already: run nothing more for it until there is room (or the
    // connection times out). Requests run in the order they completed.
    s.waiting = true;
    waiting_.push_back(s.id);
    return;
  }
  dispatch(s);
}

void StreamTable::resume_waiting() {
  while (!waiting_.empty() && room_for_handler()) {
    Stream* s = find(waiting_.front());
    if (s == nullptr || !s->waiting) {
      waiting_.pop_front();
      continue;
    }
    waiting_.pop_front();
    dispatch(*s);
  }
}

void StreamTable::dispatch(Stream& s) {
  s.waiting = false;
  s.dispatched = true;
  if (!s.cookie.empty()) s.req.headers.add("cookie", std::move(s.cookie));
  // Streams reset by the client leave their handlers running; those keep
  // their share of the budget until they end, so resetting streams cannot
  // pile up work.
  ++active_;
  // A piece among the server's answers in memory until it has answered
  // (see recount).
  s.held = kSourcePiece;
  c_.shared->answers_held->fetch_add(kSourcePiece, std::memory_order_relaxed);
  c_.rearm();
  // Each stream runs on a client slot of its own (see ClientExecutor).
  ClientSlot::Lease slot;
  const auto ex = with_slot(c_.socket.get_executor(), slot.get());
  asio::co_spawn(ex, handle(c_.shared_from_this(), streams_.at(s.id)),
                 [slot = std::move(slot)](const std::exception_ptr&) {});
}

asio::awaitable<void> StreamTable::handle(std::shared_ptr<Connection> self, std::shared_ptr<Stream> stream) {
  Response res;
  if (stream->headers_too_large) {
    res = Response::empty(431);
  } else if (stream->body_refused) {
    res = Response::empty(stream->body_refused);
  } else if (stream->req.method.empty() || stream->req.target.empty()) {
    res = Response::empty(400);  // CONNECT without :path, which nothing here serves
  } else {
    bool failed = false;
    stream->req.peer = c_.watchdog->peer();
    // The table lives as long as its connection, which the wait holds.
    stream->req.client_gone = [self, s = stream, table = this]() -> asio::awaitable<void> {
      co_await table->gone(*s);
    };
    stream->req.client_left = [self, s = stream] { return s->closed || self->closed; };
    try {
      res = co_await c_.shared->service(std::move(stream->req));
    } catch (const std::exception& e) {
      c_.log->error("service failed: {}", e.what());
      failed = true;
    } catch (...) {
      c_.log->error("service failed");
      failed = true;
    }
    if (failed) res = Response::empty(500);
  }
  std::string().swap(stream->req.body);
  if (!c_.closed) {
    release_body(*stream);
    BodyStream rest;
    if (!stream->closed) rest = respond(*stream, res);
    if (rest) co_await stream_rest(stream, std::move(rest));
  }
  --active_;
  if (c_.closed) {
    // Nothing more goes out; what the stream held goes with the handler.
    stream->body_units.reset();
    co_return;
  }
  c_.progress();
  resume_waiting();
  c_.writer.wake();
}

asio::awaitable<void> StreamTable::stream_rest(std::shared_ptr<Stream> s, BodyStream rest) {
  struct Sink final : BodySink {
    Sink(Connection& c, std::shared_ptr<Stream> s) : c(c), s(std::move(s)) {}
    asio::awaitable<bool> put(std::string_view bytes) override { return c.writer.put(s, bytes); }
    asio::awaitable<bool> put_now(std::string_view bytes) override { return c.writer.put(s, bytes, true); }
    Connection& c;  // the handler that runs the stream holds the connection
    std::shared_ptr<Stream> s;
  } sink(c_, s);
  bool whole = false;
  try {
    whole = co_await rest(sink);
  } catch (const std::exception& e) {
    c_.log->error("streamed answer failed: {}", e.what());
  } catch (...) {
    c_.log->error("streamed answer failed");
  }
  // Its producer (and what it holds, a database connection) goes now.
  rest = nullptr;
  if (c_.closed || s->closed) co_return;
  if (!whole) c_.log->warn("HTTP/2 stream {}: the answer broke after {} bytes; the stream is reset", s->id, s->total);
  c_.writer.end_stream(*s, whole);
}

BodyStream StreamTable::respond(Stream& s, Response& res) {
  s.answered = true;
  s.client = res.client;
  if (res.status < 200 || res.status > 999) {
    // No interim answers and no upgrades over HTTP/2.
    if (res.status != 101) c_.log->error("service answered {} over HTTP/2", res.status);
    res = Response::empty(res.status == 101 ? 400 : 500);
  }
  const bool head_request = s.head_request;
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
  // A streamed body has no length ahead: it ends with the stream.
  const bool streamed = res.stream && status_has_body(res.status);
  const std::size_t body_size = res.body_view().size();
  bool with_body = status_has_body(res.status) && !head_request && (body_size != 0 || streamed);
  if (status_has_body(res.status) && !streamed) {
    if (!head_request || body_size != 0) {
      length_size = static_cast<std::size_t>(
          std::to_chars(length_text, length_text + sizeof length_text, body_size).ptr - length_text);
      add("content-length", std::string_view(length_text, length_size));
    } else if (declared_length) {
      add("content-length", *declared_length);
    }
  }

  nghttp2_data_provider provider{};
  BodyStream rest;
  if (with_body && res.shared_body && !streamed) {
    s.shared_body = std::move(res.shared_body);
    s.total = s.shared_body->size();
    provider = c_.writer.provide(s, false);
  } else if (with_body) {
    std::string body = res.shared_body ? std::string(*res.shared_body) : std::move(res.body);
    if (streamed) {
      rest = std::move(res.stream);
    } else {
      largest_answer_ = std::max(largest_answer_, body.size());
      if (body.size() > kSourcePiece) {
        // Put as a streamed answer is, so that what its client does not
        // take promptly goes to the spool.
        rest = [whole = std::move(body)](BodySink& sink) { return sink.put(whole); };
        body = {};
      }
    }
    s.body = std::move(body);
    if (rest) s.body.reserve(kSourcePiece);
    s.total = s.body.size();
    enqueue(s, s.total);
    provider = c_.writer.provide(s, bool(rest));
  }
  s.stream_ended = !rest;
  recount(s);  // the handler's piece becomes what its answer holds
  int rv = nghttp2_submit_response(c_.session, s.id, nvs.data(), nvs.size(), with_body ? &provider : nullptr);
  if (rv != 0) {
    c_.log->error("HTTP/2 response not sent: {}", nghttp2_strerror(rv));
    refuse(s.id, NGHTTP2_INTERNAL_ERROR);
    return {};
  }
  return rest;
}

bool StreamTable::end_what_cannot_finish() {
  if (c_.closed) return true;
  if (nghttp2_session_get_remote_window_size(c_.session) <= 0) {
    c_.close();
    return true;
  }
  for (auto& [id, stream] : streams_) {
    Stream& s = *stream;
    if (s.closed) continue;
    const bool to_go = !s.answered || s.sent < s.total || !s.stream_ended;
    if (!s.receiving() && !(to_go && nghttp2_session_get_stream_remote_window_size(c_.session, id) <= 0)) continue;
    // As on_stream_close does once the reset is out, but now: the reset
    // may wait behind bytes the client does not read.
    s.closed = true;
    s.end_waits();
    s.drop_answer();
    recount(s);
    if (s.waiting) {
      s.waiting = false;
      std::erase(waiting_, id);
    }
    refuse(id, NGHTTP2_CANCEL);
  }
  c_.writer.wake();
  return false;
}

}  // namespace davrel::http::detail::h2
