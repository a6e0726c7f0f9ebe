// Writing: what the session has queued goes to the socket; answers are
// framed from memory or from their spool files, and the rest of those their
// clients do not take promptly moves to the spool as it is put.
#include "http/http2_connection.hpp"
#include "http/spool_room.hpp"

#include <boost/asio/redirect_error.hpp>

#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace davrel::http::detail::h2 {

using boost::system::error_code;

Writer::Writer(Connection& c) : c_(c), wake_(c.socket.get_executor()), unsent_(c.socket) {}

nghttp2_data_provider Writer::provide(Stream& s, bool large) {
  // Most large answers are long lists: the kernel holds little of them
  // until the client has shown it takes them.
  if (large) bound_unsent();
  return owe(s);
}

nghttp2_data_provider Writer::owe(Stream& s) {
  owed_bytes_ += s.total;
  owe_or_settle();
  nghttp2_data_provider provider{};
  provider.source.ptr = &s;
  provider.read_callback = &Writer::read_body;
  return provider;
}

asio::awaitable<bool> Writer::put(std::shared_ptr<Stream> stream, std::string_view bytes, bool at_once) {
  Stream& s = *stream;
  const auto& o = c_.shared->options;
  while (!bytes.empty()) {
    if (s.closed || c_.closed) co_return false;
    if (s.file) {
      if (!co_await with_room(
              *c_.shared->spool, c_.socket.get_executor(), !at_once, [&] { return s.file->append(bytes, at_once); },
              [&] { return s.closed || c_.closed; }))
        co_return false;
      added(s, bytes.size());
      co_return true;
    }
    if (s.framed_at > 0) {
      s.body.erase(0, s.framed_at);
      s.framed_at = 0;
    }
    if (s.body.size() < kSourcePiece) {
      const auto n = std::min(kSourcePiece - s.body.size(), bytes.size());
      s.body.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
      added(s, n);
      continue;
    }
    // The piece is full: its client has a while to take some of it.
    const bool may_spool = c_.shared->spool != nullptr;
    if (may_spool && s.put_waited >= o.spool_after) {
      if (!co_await spool_stream(stream, at_once)) co_return false;
      continue;
    }
    if (!s.taken) s.taken = std::make_unique<asio::steady_timer>(c_.socket.get_executor());
    const auto t0 = Clock::now();
    s.taken->expires_at(may_spool ? t0 + (o.spool_after - s.put_waited) : Clock::time_point::max());
    co_await s.taken->async_wait(asio::as_tuple(asio::use_awaitable));
    s.put_waited += Clock::now() - t0;
  }
  co_return true;
}

void Writer::added(Stream& s, std::size_t n) {
  s.total += n;
  c_.streams.enqueue(s, n);
  c_.streams.recount(s);
  owed_bytes_ += n;
  owe_or_settle();
  if (s.deferred) {
    s.deferred = false;
    nghttp2_session_resume_data(c_.session, s.id);
  }
  wake();
}

asio::awaitable<bool> Writer::spool_stream(std::shared_ptr<Stream> stream, bool at_once) {
  Stream& s = *stream;
  auto& spool = *c_.shared->spool;
  // The connection's answers count in the share of the client of the
  // first of them to spool.
  if (!tenant_)
    tenant_ = spool.tenant(c_.watchdog->closer(), s.client, c_.watchdog->taken() >= Spool::kProven);
  std::unique_ptr<Spool::File> file;
  const auto stored = co_await with_room(
      spool, c_.socket.get_executor(), !at_once,
      [&]() -> Result<void, Spool::Refusal> {
        if (!file) {
          auto f = spool.open_growing(tenant_, at_once);
          if (!f) return unexpected(f.error());
          file = std::move(*f);
        }
        // What the writer has not framed by now, which it may have taken
        // more of while this piece waited.
        return file->append(std::string_view(s.body).substr(s.framed_at), at_once);
      },
      [&] { return s.closed || c_.closed; });
  if (!stored) co_return false;
  s.file = std::move(file);
  s.spooled_from = s.sent;
  std::string().swap(s.body);
  s.framed_at = 0;
  c_.streams.recount(s);
  c_.watchdog->spooling(tenant_, spool.options().young);
  unsent_.slow();
  proof_from_ = c_.watchdog->taken();
  co_return true;
}

void Writer::end_stream(Stream& s, bool whole) {
  if (!whole) {
    nghttp2_submit_rst_stream(c_.session, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_INTERNAL_ERROR);
  } else {
    s.stream_ended = true;
    if (s.queued == 0) {
      // All of it is framed: its buffer and file go now.
      std::string().swap(s.body);
      s.file.reset();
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
  } else if (s.file) {
    // A read of a file the process wrote moments ago: from the page cache.
    n = std::min(length, s.spooled_from + s.file->size() - s.sent);
    if (n > 0) {
      const auto r = ::pread(s.file->fd(), buf, n, static_cast<off_t>(s.sent - s.spooled_from));
      if (r <= 0) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
      n = static_cast<std::size_t>(r);
      s.file->sent(n);
    }
  } else {
    n = std::min(length, s.body.size() - s.framed_at);
    std::memcpy(buf, s.body.data() + s.framed_at, n);
    s.framed_at += n;
    if (s.framed_at == s.body.size()) {
      s.body.clear();
      s.framed_at = 0;
    }
    if (n > 0 && s.taken) s.taken->cancel();  // room for a put that waits
    c_.streams.recount(s);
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

void Writer::bound_unsent() {
  unsent_.for_large_answer();
  if (unsent_.bounded() && !proof_from_) proof_from_ = c_.watchdog->taken();
}

void Writer::note_taken() {
  if (!proof_from_) return;
  const auto took = c_.watchdog->taken();
  if (took - std::min(took, *proof_from_) < UnsentBound::kProof) return;
  unsent_.lift();
  proof_from_.reset();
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
        note_taken();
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
