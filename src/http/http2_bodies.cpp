// The stream table's request bodies: the room they hold among the server's
// bodies being read and within the connection's bound, the windows given
// back as that room is held, and their deadlines.
#include "http/http2_connection.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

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
  auto& body = s->req.body;
  if (body.size() + len > c_.shared->options.max_body_bytes) {
    // Over the bound: nothing more is kept, and the service answers now; the
    // rest of the body is read and dropped (the flow-control window is still
    // given back) until the answer ends the stream.
    s->req.body_too_large = true;
    std::string().swap(body);
    release_body(*s);
    give_back(stream_id, len);
    ready(*s);
    return;
  }
  // The buffer grows with the bytes, never past what the body declared.
  if (body.capacity() < body.size() + len)
    body.reserve(std::max(body.size() + len, std::min(2 * body.capacity(), s->body_declared)));
  body.append(reinterpret_cast<const char*>(data), len);
  keep_body_bytes(*s, len);
  c_.progress();
}

void StreamTable::give_back(std::int32_t id, std::size_t n) { nghttp2_session_consume(c_.session, id, n); }

void StreamTable::reserve_body(const std::shared_ptr<Stream>& s) {
  const auto& o = c_.shared->options;
  s->body_units = c_.shared->bodies->none();
  s->body_turn = c_.shared->body_turn->none();
  std::optional<std::size_t> length;
  if (auto field = s->req.headers.get("content-length")) {
    std::size_t n = 0;
    auto [end, ec] = std::from_chars(field->data(), field->data() + field->size(), n);
    if (ec == std::errc() && end == field->data() + field->size()) length = n;
  }
  // A longer body is read up to the bound, then flagged (see on_data_chunk).
  s->body_declared = std::min(length.value_or(o.max_body_bytes), o.max_body_bytes);
  if (s->body_declared <= kSmallBody) {
    // Room for all of it at once, never waiting.
    s->body_units.grow(s->body_declared);
    s->body_ahead = s->body_declared;
    body_held_ += s->body_declared;
    s->body_room = true;
    return;
  }
  cover_body(*s);
}

// A window given is room taken: a stream holds room for the bytes it kept
// plus `body_ahead`, what its open window may still bring (no more than the
// rest of its body), each piece taken before the window that lets it come is
// given back. Bytes that came without room (in the window every stream has
// from its start) are taken at once: they exist. A connection's bodies hold
// no more than max_connection_body_bytes together (past it only by such
// bytes); its streams then wait there in order. Bodies under way do not wait
// for each other for good (see kSmallBody), and each must end within
// io_timeout of its start (then 408, giving back all it holds).
StreamTable::Cover StreamTable::cover_body(Stream& s, bool from_line) {
  const auto kept = s.req.body.size();
  const auto want = std::min(kStreamWindow, s.body_declared - std::min(s.body_declared, kept));
  if (s.body_ahead >= want) {
    s.body_room = true;
    return Cover::held;
  }
  if (s.body_waiting) return Cover::waiting;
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
    // The turn would only stall within the connection's bound.
    s.body_turn.reset();
    return Cover::over_bound;
  }
  body_held_ += more;
  // At once when the count has room; past it while the stream has the
  // bodies' turn, or takes it, being under way.
  bool now = s.body_units.try_grow(more);
  if (!now && (s.body_turn.count() > 0 || (s.body_room && s.body_turn.try_grow(1)))) {
    s.body_units.grow(more);
    now = true;
  }
  if (now) {
    s.body_ahead += more;
    s.body_room = true;
    return Cover::held;
  }
  s.body_waiting = true;
  asio::co_spawn(c_.socket.get_executor(), wait_body_room(streams_.at(s.id), more, !s.body_room), asio::detached);
  return Cover::waiting;
}

void StreamTable::serve_body_line() {
  while (!body_line_.empty()) {
    Stream* s = find(body_line_.front());
    if (s != nullptr && s->receiving()) {
      if (cover_body(*s, true) == Cover::over_bound) return;
      give_back_withheld(*s);
    }
    if (s != nullptr) s->body_queued = false;
    body_line_.pop_front();
  }
}

asio::awaitable<void> StreamTable::wait_body_room(std::shared_ptr<Stream> s, std::size_t room, bool behind) {
  using namespace asio::experimental::awaitable_operators;
  auto self = c_.shared_from_this();
  // Started after the stream or the connection closed: no wait.
  auto gone = [this, &s] { return this->gone(*s); };
  // Room from the count; for a body under way, or the bodies' turn.
  std::optional<ByteSemaphore::Units> granted, turn;
  if (behind) {
    auto r = co_await (c_.shared->bodies->acquire(room, true) || gone());
    if (r.index() == 0) granted = std::move(std::get<0>(r));
  } else {
    auto r = co_await (c_.shared->bodies->acquire(room) || c_.shared->body_turn->acquire(1) || gone());
    if (r.index() == 0) granted = std::move(std::get<0>(r));
    if (r.index() == 1) turn = std::move(std::get<1>(r));
  }
  s->body_waiting = false;
  if (c_.closed) co_return;
  if ((!granted && !turn) || s->closed || !s->receiving()) {
    body_held_ -= room;
    serve_body_line();
    co_return;
  }
  if (granted) {
    s->body_units.absorb(std::move(*granted));
  } else {
    s->body_turn = std::move(*turn);
    s->body_units.grow(room);
  }
  s->body_ahead += room;
  if (!s->body_room) {
    // Its time for the body starts now, as an HTTP/1.1 body's starts once
    // admitted.
    s->body_room = true;
    s->body_deadline = Clock::now() + c_.shared->options.io_timeout;
  }
  give_back_withheld(*s);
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
  if (s.receiving() && cover_body(s) != Cover::held) return;
  give_back(s.id, s.body_withheld);
  s.body_withheld = 0;
  c_.writer.wake();  // a WINDOW_UPDATE may be due
}

void StreamTable::end_body(Stream& s) {
  // The body is whole: it holds its bytes only, and waits for nothing more.
  if (s.body_waiting && s.gone) s.gone->cancel();
  s.body_turn.reset();
  if (s.body_queued) {
    std::erase(body_line_, s.id);
    s.body_queued = false;
  }
  give_back_withheld(s);
  const auto back = std::min(s.body_ahead, s.body_units.count());
  s.body_units.set(s.body_units.count() - back);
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
  if (s.body_waiting && s.gone) s.gone->cancel();
  s.body_turn.reset();
  if (s.body_queued) {
    std::erase(body_line_, s.id);
    s.body_queued = false;
  }
  body_held_ -= s.body_units.count();
  s.body_units.reset();
  s.body_ahead = 0;
  serve_body_line();
}

// One build of a connection at a time takes its place in the server's line:
// a client with a hundred streams holds one place there, not a hundred, so
// the request of any other client waits behind at most one build of each.

Clock::time_point StreamTable::expire_bodies() {
  const auto now = Clock::now();
  auto next = Clock::time_point::max();
  std::vector<Stream*> overdue;
  for (auto& [id, s] : streams_) {
    if (!s->receiving() || s->closed) continue;
    if (s->body_deadline <= now)
      overdue.push_back(s.get());
    else
      next = std::min(next, s->body_deadline);
  }
  for (Stream* s : overdue) {
    s->body_timed_out = true;
    std::string().swap(s->req.body);
    release_body(*s);
    ready(*s);
  }
  return next;
}
}  // namespace davrel::http::detail::h2
