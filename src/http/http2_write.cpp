// Writing: what the session has queued goes to the socket; answers are
// framed from memory or from their spool files, and the rest of those their
// clients do not take promptly moves to the spool as it is put.
#include "http/http2_connection.hpp"

#include <boost/asio/redirect_error.hpp>

#include <algorithm>
#include <cstring>

namespace davrel::http::detail::h2 {

using boost::system::error_code;

Writer::Writer(Connection& c) : c_(c), wake_(c.socket.get_executor()) {}

nghttp2_data_provider Writer::provide(Stream& s) {
  owed_bytes_ += s.total;
  owe_or_settle();
  nghttp2_data_provider provider{};
  provider.source.ptr = &s;
  provider.read_callback = &Writer::read_body;
  return provider;
}

StreamOut::StreamOut(Connection& c, std::shared_ptr<Stream> s)
    : Outlet::Port(*c.shared, *c.watchdog, c.writer.holder_, s->client, true), c_(c), s_(std::move(s)) {}

asio::awaitable<bool> StreamOut::put(std::string_view bytes) { return s_->out.put(*this, {bytes, {}, {}, {}}); }

asio::awaitable<bool> StreamOut::put_now(std::string_view bytes) {
  return s_->out.put(*this, {bytes, {}, {}, {}}, true);
}

bool StreamOut::offer(Outlet::Parts& parts) {
  Stream& s = *s_;
  if (gone()) return false;
  if (s.framed_at > 0) {
    s.body.erase(0, s.framed_at);
    s.framed_at = 0;
  }
  for (auto& part : parts) {
    const auto n = std::min(kSourcePiece - s.body.size(), part.size());
    s.body.append(part.substr(0, n));
    part.remove_prefix(n);
    c_.writer.added(s, n);
  }
  return true;
}

asio::awaitable<bool> StreamOut::wait(Clock::time_point until) {
  Stream& s = *s_;
  if (!s.taken) s.taken = std::make_unique<asio::steady_timer>(c_.socket.get_executor());
  s.taken->expires_at(until);
  co_await s.taken->async_wait(asio::as_tuple(asio::use_awaitable));
  co_return !gone();
}

// What the writer has not framed by now, which it may frame more of while
// the outlet waits for room in the spool.
std::string_view StreamOut::unsent() { return std::string_view(s_->body).substr(s_->framed_at); }

void StreamOut::unsent_spooled() {
  std::string().swap(s_->body);
  s_->framed_at = 0;
  s_->recount();
}

bool StreamOut::spooled(std::size_t n) {
  c_.writer.added(*s_, n);
  return true;
}

bool StreamOut::gone() { return s_->closed || c_.closed; }

void Writer::added(Stream& s, std::size_t n) {
  if (n == 0) return;
  s.total += n;
  c_.streams.enqueue(s, n);
  s.recount();
  owed_bytes_ += n;
  owe_or_settle();
  if (s.deferred) {
    s.deferred = false;
    nghttp2_session_resume_data(c_.session, s.id);
  }
  wake();
}

void Writer::end_stream(Stream& s, bool whole) {
  if (!whole) {
    nghttp2_submit_rst_stream(c_.session, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_INTERNAL_ERROR);
  } else {
    s.stream_ended = true;
    if (s.queued == 0) {
      // All of it is framed: its buffer and file go now.
      std::string().swap(s.body);
      s.out.drop_file();
    }
    if (s.deferred) {
      s.deferred = false;
      nghttp2_session_resume_data(c_.session, s.id);
    }
  }
  wake();
}

ssize_t Writer::read(Stream& s, uint8_t* buf, std::size_t length, uint32_t* data_flags) {
  std::size_t n = 0;
  if (s.shared_body) {
    n = std::min(length, s.total - s.sent);
    std::memcpy(buf, s.shared_body->data() + s.sent, n);
  } else if (s.out.spooling()) {
    const auto r = s.out.read(buf, length);
    if (r < 0) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    n = static_cast<std::size_t>(r);
  } else {
    n = std::min(length, s.body.size() - s.framed_at);
    std::memcpy(buf, s.body.data() + s.framed_at, n);
    s.framed_at += n;
    if (s.framed_at == s.body.size()) {
      s.body.clear();
      s.framed_at = 0;
    }
    if (n > 0 && s.taken) s.taken->cancel();  // room for a put that waits
    s.recount();
  }
  if (n == 0) {
    if (s.stream_ended) {
      *data_flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    s.deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  s.sent += n;
  owed_bytes_ -= n;
  answer_bytes_unwritten_ += n;
  if (s.stream_ended && s.sent == s.total) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
  c_.streams.unqueue(s, std::min(n, s.queued));
  c_.progress();
  return static_cast<ssize_t>(n);
}

void Writer::forget(Stream& s) {
  owed_bytes_ -= s.total - std::min(s.total, s.sent);
  s.total = s.sent;
  owe_or_settle();
}

void Writer::owe_or_settle() {
  if (owed_bytes_ > 0 || answer_bytes_unwritten_ > 0)
    c_.watchdog->owe();
  else
    c_.watchdog->handed_all();
}

ssize_t Writer::read_body(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* data_flags,
                          nghttp2_data_source* source, void* user_data) {
  return static_cast<Connection*>(user_data)->writer.read(*static_cast<Stream*>(source->ptr), buf, length,
                                                          data_flags);
}

// What the writer keeps of its buffer between bursts: control frames and
// small answers.
constexpr std::size_t kIdleWriteBuffer = 4 * 1024;

asio::awaitable<void> Writer::run() {
  std::string out;
  error_code ec;
  while (!c_.closed) {
    const auto next_body = c_.streams.expire_bodies();
    if (c_.closed) co_return;
    if (c_.done && c_.streams.end_what_cannot_finish()) co_return;
    out.clear();
    for (;;) {
      const uint8_t* data = nullptr;
      auto n = nghttp2_session_mem_send(c_.session, &data);
      if (n < 0) {
        c_.log->debug("HTTP/2 send error: {}", nghttp2_strerror(static_cast<int>(n)));
        c_.close();
        co_return;
      }
      if (n == 0) break;
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      if (out.size() >= 64 * 1024) break;
    }
    if (!out.empty()) {
      // Bounded by the connection's deadline: a client that does not read
      // makes no progress. The answer bytes of each piece the kernel takes
      // are told to the watchdog, which asks the kernel how much of it the
      // client took.
      std::string_view rest = out;
      while (!rest.empty()) {
        auto n = co_await c_.socket.async_write_some(asio::buffer(rest), asio::redirect_error(asio::use_awaitable, ec));
        if (ec || c_.closed) break;
        rest.remove_prefix(n);
        const auto answer = std::min(n, answer_bytes_unwritten_);
        answer_bytes_unwritten_ -= answer;
        c_.watchdog->handed(answer);
      }
      if (ec || c_.closed) {
        c_.close();
        co_return;
      }
      owe_or_settle();
      continue;
    }
    // Once the client has half-closed, the connection ends when nothing more
    // goes out and no stream is left that may still be answered (handlers
    // of streams the client reset, still running, do not keep it).
    const bool open_streams = c_.streams.any_open();
    bool wants = nghttp2_session_want_read(c_.session) || nghttp2_session_want_write(c_.session);
    if (!wants || (c_.done && !open_streams && !nghttp2_session_want_write(c_.session))) {
      c_.close();
      co_return;
    }
    // A connection with no stream open keeps no write buffer of the size
    // its last answer needed (up to 64 KiB and a frame). One with answers
    // under way keeps it: freeing and growing it at every pause would churn
    // the allocator's large blocks.
    if (c_.streams.empty() && out.capacity() > kIdleWriteBuffer) std::string().swap(out);
    // Sleep until the reader or a finished handler has something queued, a
    // request body is overdue.
    wake_.expires_at(next_body);
    co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace davrel::http::detail::h2
