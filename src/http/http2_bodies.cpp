// The stream table's request bodies: the room they hold among the server's
// bodies being read and within the connection's bound, the windows given
// back as that room is held, and their deadlines.
#include "http/http2_connection.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

namespace davrel::http::detail::h2 {

void StreamTable::data(std::int32_t stream_id, const uint8_t* data, std::size_t len) {
  Stream* s = find(stream_id);
  if (s == nullptr || !s->receiving()) {
    // Not kept: the window goes back at once.
    give_back(stream_id, len);
    return;
  }
  auto& body = s->body_in;
  if (body.size() + len > c_.shared->options.max_body_bytes) {
    // Over the bound: nothing more is kept, and the service answers now; the
    // rest of the body is read and dropped (the flow-control window is still
    // given back) until the answer ends the stream.
    s->req.body_too_large = true;
    body.clear();
    release_body(*s);
    give_back(stream_id, len);
    ready(*s);
    return;
  }
  body.append(reinterpret_cast<const char*>(data), len);
  keep_body_bytes(*s, len);
  c_.progress();
}

void StreamTable::give_back(std::int32_t id, std::size_t n) { nghttp2_session_consume(c_.session, id, n); }

void StreamTable::reserve_body(Stream& s) {
  const auto& o = c_.shared->options;
  s.req.peer = c_.watchdog->peer();
  s.body_units = c_.shared->bodies->none(body_client(*c_.shared, s.req));
  std::optional<std::size_t> length;
  if (auto field = s.req.headers.get("content-length")) {
    std::size_t n = 0;
    auto [end, ec] = std::from_chars(field->data(), field->data() + field->size(), n);
    if (ec == std::errc() && end == field->data() + field->size()) length = n;
  }
  // A longer body is read up to the bound, then flagged (see on_data_chunk).
  s.body_declared = std::min(length.value_or(o.max_body_bytes), o.max_body_bytes);
  if (s.body_declared <= kSmallBody) {
    // Room for all of it at once, whatever the count (see kSmallBody).
    s.body_units.grow(s.body_declared);
    s.body_ahead = s.body_declared;
    body_held_ += s.body_declared;
    return;
  }
  if (cover_body(s) == Cover::refused) refuse_body(s);
}

// A window given is room taken: a stream holds room for the bytes it kept
// plus `body_ahead`, what its open window may still bring (no more than the
// rest of its body), each piece taken before the window that lets it come is
// given back. Bytes that came without room (in the window every stream has
// from its start) are taken at once: they exist. A connection's bodies hold
// no more than max_connection_body_bytes together (past it only by such
// bytes); its streams then wait there in order, for room only their own
// connection's streams give back. Room that does not fit among the server's
// bodies is refused at once (see kSmallBody).
StreamTable::Cover StreamTable::cover_body(Stream& s, bool from_line) {
  const auto kept = s.body_in.size();
  const auto want = std::min(kStreamWindow, s.body_declared - std::min(s.body_declared, kept));
  if (s.body_ahead >= want) return Cover::held;
  if (s.body_queued && !from_line) return Cover::over_bound;
  const auto more = want - s.body_ahead;
  // Within the connection's bound, in order; a connection that holds
  // nothing may take one piece whatever its bound.
  if (body_held_ > 0 &&
      (body_held_ + more > c_.shared->options.max_connection_body_bytes || (!from_line && !body_line_.empty()))) {
    if (!s.body_queued) {
      s.body_queued = true;
      body_line_.push_back(s.id);
    }
    return Cover::over_bound;
  }
  if (!s.body_units.try_grow(more)) return Cover::refused;
  body_held_ += more;
  s.body_ahead += more;
  return Cover::held;
}

void StreamTable::serve_body_line() {
  while (!body_line_.empty()) {
    Stream* s = find(body_line_.front());
    if (s != nullptr && s->receiving()) {
      const auto cover = cover_body(*s, true);
      if (cover == Cover::over_bound) return;
      if (cover == Cover::refused) {
        s->body_queued = false;
        body_line_.pop_front();
        refuse_body(*s);  // serves the rest of the line
        continue;
      }
      give_back_withheld(*s);
    }
    if (s != nullptr) s->body_queued = false;
    body_line_.pop_front();
  }
}

void StreamTable::keep_body_bytes(Stream& s, std::size_t n) {
  const auto covered = std::min(s.body_ahead, n);
  s.body_ahead -= covered;
  s.body_units.grow(n - covered);  // came without room: they exist
  body_held_ += n - covered;
  s.body_withheld += n;
  give_back_withheld(s);
}

void StreamTable::give_back_withheld(Stream& s) {
  if (s.body_withheld == 0) return;
  // A stream whose body is no longer read gives back at once (for one that
  // is gone, the connection's window only).
  if (s.receiving()) {
    const auto cover = cover_body(s);
    if (cover == Cover::refused) refuse_body(s);  // gives its window back
    if (cover != Cover::held) return;
  }
  give_back(s.id, s.body_withheld);
  s.body_withheld = 0;
  c_.writer.wake();  // a WINDOW_UPDATE may be due
}

void StreamTable::end_body(Stream& s) {
  // The body is whole: it holds its bytes only.
  if (s.body_queued) {
    std::erase(body_line_, s.id);
    s.body_queued = false;
  }
  give_back_withheld(s);
  if (!s.req.body_too_large) s.req.body = s.body_in.take();  // one string of exactly its size
  const auto back = std::min(s.body_ahead, s.body_units.count());
  s.body_units.settle(s.body_units.count() - back);
  body_held_ -= back;
  s.body_ahead = 0;
  serve_body_line();
}

void StreamTable::release_body(Stream& s) {
  if (s.body_withheld > 0) {
    give_back(s.id, s.body_withheld);
    s.body_withheld = 0;
    c_.writer.wake();
  }
  if (s.body_queued) {
    std::erase(body_line_, s.id);
    s.body_queued = false;
  }
  body_held_ -= s.body_units.count();
  s.body_units.reset();
  s.body_ahead = 0;
  serve_body_line();
}

void StreamTable::refuse_body(Stream& s, int status) {
  s.body_refused = status;
  s.body_in.clear();
  release_body(s);
  ready(s);
}

Clock::time_point StreamTable::expire_bodies() {
  const auto now = Clock::now();
  if (now < next_body_due_) return next_body_due_;
  auto next = Clock::time_point::max();
  std::vector<Stream*> overdue;
  for (auto& [id, s] : streams_) {
    if (!s->receiving() || s->closed) continue;
    if (s->body_deadline <= now)
      overdue.push_back(s.get());
    else
      next = std::min(next, s->body_deadline);
  }
  next_body_due_ = next;
  for (Stream* s : overdue) refuse_body(*s, 408);
  return next;
}
}  // namespace davrel::http::detail::h2
