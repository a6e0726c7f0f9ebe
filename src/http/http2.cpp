// HTTP/2 over cleartext with prior knowledge, driven by nghttp2. One reader
// feeds the socket's bytes to the session, one writer sends what the session
// has queued, and each request stream runs the service in a coroutine of its
// own on the connection's executor (so nothing here needs locking).
//
// What a connection holds is bounded: request bodies per stream
// (max_body_bytes), per connection (max_connection_body_bytes: the room its
// streams hold together) and server-wide (room among the bodies being read
// is taken for bytes as they may come, a window given being room taken; see
// cover_body), the time a request body may take (io_timeout, then 408),
// and answer bytes the client has not taken (max_queued_response_bytes,
// beyond which new requests wait). An answer being built counts against
// that too, as an eighth of it or as the largest answer the connection has
// had built, until its size is known: a burst of requests from a client that
// reads nothing runs a few handlers, not one per stream. The rest of a large
// answer its client does not take within spool_after goes to the spool and
// is read from there into DATA frames, also while a write waits for the
// kernel; the kernel's unsent bytes of large answers are bounded as over
// HTTP/1.1 (UnsentBound). A connection whose client takes the answer bytes
// it is owed too slowly is closed by its watchdog (new streams and control
// frames are no progress there); one that has no stream for idle_timeout is
// closed too, and one whose client half-closed ends once nothing more can go
// (end_what_cannot_finish). The watchdog owns the socket; the connection,
// its handlers and its timers hold it.
#include "common/logging.hpp"
#include "http/connection.hpp"
#include "http/peer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <nghttp2/nghttp2.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <deque>
#include <unordered_map>
#include <vector>

namespace davrel::http::detail {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

using Clock = std::chrono::steady_clock;

// The window every stream has open from its start (the connection sets no
// other): each WINDOW_UPDATE only gives back what was received.
constexpr std::size_t kStreamWindow = NGHTTP2_INITIAL_WINDOW_SIZE;

struct Stream {
  std::int32_t id = 0;
  Request req;
  std::size_t header_bytes = 0;
  bool headers_too_large = false;
  bool body_timed_out = false;  // the body did not end within io_timeout
  std::string cookie;  // every cookie field, joined
  Clock::time_point body_deadline;
  // The request body's room among the server's bodies being read: the
  // bytes kept, plus `body_ahead` for what the window the stream has open
  // may still bring.
  ByteSemaphore::Units body_units;
  std::size_t body_ahead = 0;
  std::size_t body_declared = 0;  // what the body may bring in all: its length, else max_body_bytes
  std::size_t body_withheld = 0;  // bytes received whose window is not given back yet
  bool body_room = false;         // has held room for its window once
  bool body_waiting = false;      // asks the server's count for room
  bool body_queued = false;       // waits for room within the connection's bound
  ByteSemaphore::Units body_turn;  // the bodies' turn, while it has it (see kSmallBody)
  // Ends the waits of this stream (room for its body, its handler's turn)
  // when it closes; made only for a wait.
  std::unique_ptr<asio::steady_timer> gone;
  bool waiting = false;        // complete, waiting for room in the response budget
  bool dispatched = false;     // the handler has started
  bool answered = false;       // its answer was submitted
  bool request_ended = false;  // END_STREAM seen from the client
  // nghttp2 closed the stream, or it was reset because it can never end
  // (see end_what_cannot_finish): its handler drops its answer.
  bool closed = false;
  // The response body, handed to nghttp2 piece by piece: its own bytes or a
  // buffer shared by many answers.
  std::string body;
  std::shared_ptr<const std::string> shared_body;
  std::string_view out;  // the bytes, while they are in memory
  std::size_t out_at = 0;  // where `out` starts in the body
  std::size_t total = 0;  // the body's size
  std::size_t sent = 0;
  std::size_t queued = 0;  // own response bytes not handed to nghttp2 yet
  // A large own answer counts among the answers being built until it is
  // sent or spooled.
  ByteSemaphore::Units units;
  // The connection's one place among the builds, while its handler runs.
  ByteSemaphore::Units build_slot;
  // When the rest goes to the spool unless taken meanwhile: `spool_stall`
  // after the client last took some of it, `spool_until` at the latest.
  Clock::time_point spool_at = Clock::time_point::max();
  Clock::time_point spool_until = Clock::time_point::max();
  // The rest of the answer, from `spooled_from` on, once spooled.
  std::unique_ptr<Spool::File> file;
  std::size_t spooled_from = 0;

  // When the answer began, and what the connection's client had taken then.
  Clock::time_point answer_at{};
  std::size_t taken_at_answer = 0;
  void spool_within(const ServerOptions& o) {
    const auto now = Clock::now();
    spool_until = now + o.spool_after;
    spool_at = std::min(spool_until, now + o.spool_after);
  }
  // The client took some of the answer: it has `spool_stall` more.
  void took(const ServerOptions& o) {
    if (spool_at != Clock::time_point::max()) spool_at = std::min(spool_until, Clock::now() + o.spool_after);
  }

  // Still receiving a request body that nothing has answered yet.
  bool receiving() const { return !request_ended && !waiting && !dispatched; }

  // What its answer holds, memory, file and units, goes (the counts of the
  // connection are the caller's).
  void drop_answer() {
    std::string().swap(body);
    shared_body.reset();
    out = {};
    units.reset();
    file.reset();
  }
};

class H2Connection : public std::enable_shared_from_this<H2Connection> {
 public:
  // `conn` owns the socket (see Watchdog): the connection holds it as long
  // as any of its handlers or timers may run.
  H2Connection(std::shared_ptr<Watchdog> conn, std::shared_ptr<const Shared> shared)
      : watchdog_(std::move(conn)),
        socket_(watchdog_->socket()),
        unsent_(socket_),
        shared_(std::move(shared)),
        wake_writer_(socket_.get_executor()),
        spool_timer_(socket_.get_executor()),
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
  // The request is complete (or refused early): run it, or let it wait
  // while the response budget is spent.
  void ready(Stream& s);
  void dispatch(Stream& s);
  void resume_waiting();
  asio::awaitable<void> handle(std::shared_ptr<Stream> stream);
  void respond(Stream& s, Response& res);
  void refuse(std::int32_t id, uint32_t code) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, code);
  }
  void wake() { wake_writer_.cancel(); }

  // Request bodies: a stream holds room among the server's bodies for the
  // bytes it kept and for what its open window may still bring, within the
  // connection's bound; its window is given back only as that room is held
  // (see cover_body).
  enum class Cover { held, waiting, over_bound };
  void reserve_body(const std::shared_ptr<Stream>& s);
  Cover cover_body(Stream& s, bool from_line = false);
  void serve_body_line();
  asio::awaitable<void> wait_body_room(std::shared_ptr<Stream> s, std::size_t room, bool behind);
  void keep_body_bytes(Stream& s, std::size_t n);
  void end_body(Stream& s);
  void release_body(Stream& s);
  void give_back(std::int32_t id, std::size_t n) { nghttp2_session_consume(session_, id, n); }
  void give_back_withheld(Stream& s);
  // Answers 408 to streams whose body is overdue; the earliest deadline
  // still running.
  Clock::time_point expire_bodies();

  // Own response bytes the client has not taken.
  void unqueue(Stream& s, std::size_t n);
  // Room in the response budget for one more handler: the bytes queued plus
  // a share for each answer still being built. With nothing queued and
  // nothing running there is always room, so an answer larger than the
  // budget is still built and delivered.
  bool room_for_handler() const {
    const auto budget = shared_->options.max_queued_response_bytes;
    if (active_ == 0 && queued_bytes_ == 0) return true;
    const auto estimate = std::min(budget, std::max(budget / kBuildsPerBudget, largest_answer_));
    return queued_bytes_ + active_ * estimate < budget;
  }
  static constexpr std::size_t kBuildsPerBudget = 8;
  // A wait that ends when the stream or the connection closes: at once
  // when either has already.
  auto gone(Stream& s) {
    if (!s.gone) s.gone = std::make_unique<asio::steady_timer>(socket_.get_executor(), Clock::time_point::max());
    if (s.closed || closed_) s.gone->expires_at(Clock::now());
    return s.gone->async_wait(asio::as_tuple(asio::use_awaitable));
  }
  // Moves the unsent rest of large answers that their clients did not take
  // in time to the spool; the earliest time another is due.
  Clock::time_point spool_due();
  // While a write waits for the kernel to take it, answers still fall due
  // for the spool: a timer moves their rest (what is not in the write
  // already) there meanwhile. The write itself is never cancelled, so no
  // byte it handed to the kernel goes uncounted.
  void spool_while_writing(Clock::time_point due);
  // The connection owes its client answer bytes while any are unsent (and
  // then until the client has taken them from the kernel).
  void owe_or_settle() {
    if (owed_bytes_ > 0 || answer_bytes_unwritten_ > 0)
      watchdog_->owe();
    else
      watchdog_->handed_all();
  }

  // The connection's deadline: none while a handler runs, io_timeout after
  // the last progress while streams are open, idle_timeout otherwise.
  void progress() {
    last_progress_ = Clock::now();
    rearm();
  }
  // While a body is still coming, its own deadline (io_timeout, then 408)
  // acts first; the connection's waits once more for that answer to go out.
  void rearm() {
    const auto io = shared_->options.io_timeout;
    if (active_ > 0)
      watchdog_->never();
    else if (std::any_of(streams_.begin(), streams_.end(), [](const auto& e) { return e.second->receiving(); }))
      watchdog_->expires_at(last_progress_ + 2 * io);
    else if (!streams_.empty())
      watchdog_->expires_at(last_progress_ + io);
    else
      watchdog_->expires_at(last_progress_ + shared_->options.idle_timeout);
  }

  asio::awaitable<void> reader();
  asio::awaitable<void> writer();
  // After the client half-closed its side (EOF) it can send no
  // WINDOW_UPDATE, so it can take no more than its windows allow now. It
  // still gets every answer that fits in them, as a client that half-closes
  // once its requests are sent expects (and one that then reads nothing is
  // judged by the minimum rate as any other). A stream that can never end
  // is reset: one whose request is incomplete (the rest of its body cannot
  // come), and one whose window is shut while some of its answer is still to
  // go, or all of it, not built yet (waiting for that build would only hold
  // a place in the line). Its waits end, its memory and file go, and its
  // build, if not started, never starts. When the connection's own window is
  // shut the client can take nothing at all, and the connection ends. True
  // when it ended.
  bool end_what_cannot_finish();
  // The answers of large answers: the kernel holds little of them unsent
  // until the client has shown that it takes them (see UnsentBound).
  void bound_unsent();
  void note_taken();
  // The server stops: no new streams; those the session has taken finish,
  // then the writer ends the connection (nghttp2 wants neither to read nor
  // to write once GOAWAY is out and no stream is open).
  void go_away() {
    if (closed_ || going_away_) return;
    going_away_ = true;
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                          NGHTTP2_NO_ERROR, nullptr, 0);
    wake();
  }
  // The connection ends, however that comes (the client left, a protocol
  // error, the watchdog, the spool): its socket closes, the waits of its
  // streams end (a build not started never starts), and what their answers
  // hold, memory and spool files, goes now rather than once the last handler
  // still running returns.
  void close() {
    if (closed_) return;
    closed_ = true;
    for (auto& [id, s] : streams_) {
      if (s->gone) s->gone->cancel();
      s->drop_answer();
      // A handler that runs holds its request's body, and its room, until
      // it returns.
      if (!s->dispatched) s->body_units.reset();
    }
    waiting_.clear();
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    spool_timer_.cancel();
    wake();
  }

  std::shared_ptr<Watchdog> watchdog_;
  tcp::socket& socket_;  // the watchdog's
  UnsentBound unsent_;
  std::optional<std::size_t> proof_from_;  // taken when the kernel's unsent bytes were bounded
  std::shared_ptr<const Shared> shared_;
  asio::steady_timer wake_writer_;
  asio::steady_timer spool_timer_;
  bool writing_ = false;
  std::shared_ptr<spdlog::logger> log_;
  nghttp2_session* session_ = nullptr;
  std::unordered_map<std::int32_t, std::shared_ptr<Stream>> streams_;
  std::deque<std::int32_t> waiting_;  // complete requests waiting for the response budget
  std::size_t active_ = 0;  // handlers running, including those of reset streams
  // The room the connection's bodies hold or ask for, against
  // max_connection_body_bytes, and the streams that wait for some of it to
  // go back (in order).
  std::size_t body_held_ = 0;
  std::deque<std::int32_t> body_line_;
  std::size_t queued_bytes_ = 0;  // own response bytes not handed to nghttp2 yet
  // Answer bytes nghttp2 has framed that the writer has not handed to the
  // kernel yet. Only these count as bytes the client takes: a client that
  // keeps its windows shut and sends PINGs takes the answers to them, and
  // none of what the connection holds for it.
  std::size_t answer_bytes_unwritten_ = 0;
  // Answer bytes (own and shared bodies) not framed yet.
  std::size_t owed_bytes_ = 0;
  std::size_t largest_answer_ = 0;  // own answer bytes, the most one answer had
  std::shared_ptr<Spool::Tenant> tenant_;  // once an answer was spooled
  std::shared_ptr<ByteSemaphore> one_build_ = ByteSemaphore::create(1);
  Clock::time_point last_progress_ = Clock::now();
  bool closed_ = false;
  bool done_ = false;  // the session wants neither to read nor to write
  bool going_away_ = false;  // GOAWAY submitted for the server's stop
};

int H2Connection::on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  auto* self = static_cast<H2Connection*>(user_data);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto s = std::make_shared<Stream>();
  s->id = frame->hd.stream_id;
  s->req.version = Version::http2;
  s->body_deadline = Clock::now() + self->shared_->options.io_timeout;
  // A request on a quiet connection is progress; one more next to streams
  // that are stuck is not (their number is bounded by the stream limit).
  bool was_quiet = self->streams_.empty();
  self->streams_[s->id] = std::move(s);
  if (was_quiet)
    self->progress();
  else
    self->rearm();
  self->wake();  // the writer watches body deadlines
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
  if (s == nullptr || !s->receiving()) {
    // Not kept: the window goes back at once.
    self->give_back(stream_id, len);
    return 0;
  }
  auto& body = s->req.body;
  if (body.size() + len > self->shared_->options.max_body_bytes) {
    // Over the bound: nothing more is kept, and the service answers now; the
    // rest of the body is read and dropped (the flow-control window is still
    // given back) until the answer ends the stream.
    s->req.body_too_large = true;
    std::string().swap(body);
    self->release_body(*s);
    self->give_back(stream_id, len);
    self->ready(*s);
    return 0;
  }
  // The buffer grows with the bytes, never past what the body declared.
  if (body.capacity() < body.size() + len)
    body.reserve(std::max(body.size() + len, std::min(2 * body.capacity(), s->body_declared)));
  body.append(reinterpret_cast<const char*>(data), len);
  self->keep_body_bytes(*s, len);
  self->progress();
  return 0;
}

void H2Connection::reserve_body(const std::shared_ptr<Stream>& s) {
  const auto& o = shared_->options;
  s->body_units = shared_->bodies->none();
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

// A window given is room taken. A stream holds room for the bytes it kept
// plus `body_ahead`, which covers what its open window may still bring (the
// whole window once its withheld bytes are given back, never more than the
// rest of its body): a stream that sends nothing holds one window of room,
// 64 KiB at most, whatever it declared, and room is taken piece by piece as
// bytes come, each piece before the window that lets them come is given
// back. Bytes that came without room (in the window every stream has from
// its start) are taken at once: they exist. What a connection's bodies hold
// together stays within max_connection_body_bytes (past it only by such
// bytes, at most the connection's window of them at a time); its streams
// then wait, in order, for room to go back there.
//
// Bodies that hold part of what they need and wait for more do not wait for
// each other for good: one under way at a time has the bodies' turn and
// goes on past the server's count (see kSmallBody); no one connection holds
// more than its bound, which is below the server's count; bodies under way
// ask before bodies that have not begun (those wait `behind`), so room that
// goes back lets bodies end rather than start; and every body must end
// within io_timeout of its start (then 408, which gives back all it holds),
// so bodies whose clients stall, or that wait for each other within one
// connection's bound (where the turn is given up: it would only stall
// there), give their room back within that time.
H2Connection::Cover H2Connection::cover_body(Stream& s, bool from_line) {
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
      (body_held_ + more > shared_->options.max_connection_body_bytes || (!from_line && !body_line_.empty()))) {
    if (!s.body_queued) {
      s.body_queued = true;
      body_line_.push_back(s.id);
    }
    s.body_turn.reset();
    return Cover::over_bound;
  }
  body_held_ += more;
  // At once: while it has the bodies' turn, when the count has room, or
  // when, under way and finding none, it takes the turn.
  bool now = s.body_turn.count() > 0 || s.body_units.try_grow(more);
  if (!now && s.body_room) {
    if (auto turn = shared_->body_turn->none(); turn.try_grow(1)) {
      s.body_turn = std::move(turn);
      now = true;
    }
  }
  if (now) {
    if (s.body_turn.count() > 0) s.body_units.grow(more);
    s.body_ahead += more;
    s.body_room = true;
    return Cover::held;
  }
  s.body_waiting = true;
  asio::co_spawn(socket_.get_executor(), wait_body_room(streams_.at(s.id), more, !s.body_room), asio::detached);
  return Cover::waiting;
}

void H2Connection::serve_body_line() {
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

asio::awaitable<void> H2Connection::wait_body_room(std::shared_ptr<Stream> s, std::size_t room, bool behind) {
  using namespace asio::experimental::awaitable_operators;
  auto self = shared_from_this();
  // Started after the stream or the connection closed: no wait.
  auto gone = [this, &s] { return this->gone(*s); };
  // Room from the count; for a body under way, or the bodies' turn.
  std::optional<ByteSemaphore::Units> granted, turn;
  if (behind) {
    auto r = co_await (shared_->bodies->acquire(room, true) || gone());
    if (r.index() == 0) granted = std::move(std::get<0>(r));
  } else {
    auto r = co_await (shared_->bodies->acquire(room) || shared_->body_turn->acquire(1) || gone());
    if (r.index() == 0) granted = std::move(std::get<0>(r));
    if (r.index() == 1) turn = std::move(std::get<1>(r));
  }
  s->body_waiting = false;
  if (closed_) co_return;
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
    s->body_deadline = Clock::now() + shared_->options.io_timeout;
  }
  give_back_withheld(*s);
}

void H2Connection::keep_body_bytes(Stream& s, std::size_t n) {
  const auto covered = std::min(s.body_ahead, n);
  s.body_ahead -= covered;
  s.body_units.grow(n - covered);  // came without room: they exist
  body_held_ += n - covered;
  s.body_withheld += n;
  give_back_withheld(s);
}

void H2Connection::give_back_withheld(Stream& s) {
  if (s.body_withheld == 0) return;
  // A stream whose body is no longer read gives back at once (for one that
  // is gone, the connection's window only).
  if (s.receiving() && cover_body(s) != Cover::held) return;
  give_back(s.id, s.body_withheld);
  s.body_withheld = 0;
  wake();  // a WINDOW_UPDATE may be due
}

void H2Connection::end_body(Stream& s) {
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

void H2Connection::release_body(Stream& s) {
  if (s.body_withheld > 0) {
    give_back(s.id, s.body_withheld);
    s.body_withheld = 0;
    wake();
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

Clock::time_point H2Connection::expire_bodies() {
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

int H2Connection::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  auto* self = static_cast<H2Connection*>(user_data);
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  Stream* s = self->find(frame->hd.stream_id);
  if (s == nullptr) return 0;
  if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
    bool was_receiving = s->receiving();
    s->request_ended = true;
    if (was_receiving) {
      self->end_body(*s);
      self->ready(*s);
    }
  } else if (frame->hd.type == NGHTTP2_HEADERS && s->headers_too_large && s->receiving()) {
    self->ready(*s);  // answered 431 without waiting for the body
  } else if (frame->hd.type == NGHTTP2_HEADERS && s->receiving()) {
    self->reserve_body(self->streams_.at(frame->hd.stream_id));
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
  self->progress();
  return 0;
}

int H2Connection::on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t, void* user_data) {
  auto* self = static_cast<H2Connection*>(user_data);
  auto it = self->streams_.find(stream_id);
  if (it == self->streams_.end()) return 0;
  auto stream = std::move(it->second);
  self->streams_.erase(it);
  stream->closed = true;  // a running handler sees this and drops its answer
  if (stream->gone) stream->gone->cancel();  // its waits end
  // A running handler still holds the request; it releases the body itself.
  if (!stream->dispatched) self->release_body(*stream);
  // Leaves the line, which thus holds open streams only.
  if (stream->waiting) std::erase(self->waiting_, stream_id);
  self->unqueue(*stream, stream->queued);
  self->owed_bytes_ -= stream->total - std::min(stream->total, stream->sent);
  stream->total = stream->sent;
  stream->drop_answer();
  self->owe_or_settle();
  self->rearm();
  return 0;
}

ssize_t H2Connection::read_body(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* data_flags,
                                nghttp2_data_source* source, void* user_data) {
  auto* self = static_cast<H2Connection*>(user_data);
  auto* s = static_cast<Stream*>(source->ptr);
  std::size_t n = std::min(length, s->total - s->sent);
  if (s->file) {
    // A read of a file the process wrote moments ago: from the page cache.
    const auto at = static_cast<off_t>(s->sent - s->spooled_from);
    const auto r = ::pread(s->file->fd(), buf, n, at);
    if (r <= 0) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    n = static_cast<std::size_t>(r);
    s->file->sent(n);
  } else {
    n = std::min(n, s->out.size() - (s->sent - s->out_at));
    if (n == 0) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    std::memcpy(buf, s->out.data() + (s->sent - s->out_at), n);
  }
  s->sent += n;
  if (!s->file) s->took(self->shared_->options);
  self->owed_bytes_ -= n;
  self->answer_bytes_unwritten_ += n;
  if (s->sent == s->total) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
  self->unqueue(*s, std::min(n, s->queued));
  if (n > 0) self->progress();
  return static_cast<ssize_t>(n);
}

void H2Connection::unqueue(Stream& s, std::size_t n) {
  if (n == 0) return;
  s.queued -= n;
  queued_bytes_ -= n;
  // The answer's buffer (or file) goes only once it is all framed.
  if (s.queued == 0) {
    std::string().swap(s.body);
    s.units.reset();
    s.file.reset();
    if (!s.shared_body) s.out = {};
  }
  resume_waiting();
}

void H2Connection::ready(Stream& s) {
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

void H2Connection::resume_waiting() {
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

void H2Connection::dispatch(Stream& s) {
  s.waiting = false;
  s.dispatched = true;
  if (!s.cookie.empty()) s.req.headers.add("cookie", std::move(s.cookie));
  // Streams reset by the client leave their handlers running; those keep
  // their share of the budget until they end, so resetting streams cannot
  // pile up work.
  ++active_;
  rearm();
  asio::co_spawn(socket_.get_executor(), handle(streams_.at(s.id)), asio::detached);
}

asio::awaitable<void> H2Connection::handle(std::shared_ptr<Stream> stream) {
  auto self = shared_from_this();
  Response res;
  if (stream->headers_too_large) {
    res = Response::empty(431);
  } else if (stream->body_timed_out) {
    res = Response::empty(408);
  } else if (stream->req.method.empty() || stream->req.target.empty()) {
    res = Response::empty(400);  // CONNECT without :path, which nothing here serves
  } else {
    bool failed = false;
    stream->req.peer = peer_address(socket_);
    stream->req.client_gone = [self, s = stream]() -> asio::awaitable<void> { co_await self->gone(*s); };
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
  if (res.stream) {
    // A streamed body, gathered whole before it is framed.
    struct Gather final : BodySink {
      std::string& out;
      explicit Gather(std::string& o) : out(o) {}
      asio::awaitable<bool> put(std::string_view bytes) override {
        out.append(bytes);
        co_return true;
      }
    } gather(res.body);
    auto body_stream = std::move(res.stream);
    res.stream = nullptr;
    if (!co_await body_stream(gather)) res = Response::empty(500);
  }
  --active_;
  stream->build_slot.reset();
  std::string().swap(stream->req.body);
  if (closed_) {
    // Nothing more goes out; what the stream held goes with the handler.
    stream->units.reset();
    stream->body_units.reset();
    co_return;
  }
  release_body(*stream);
  progress();
  if (!stream->closed) respond(*stream, res);
  // A build's share with no answer of its own to become goes back now.
  if (stream->queued == 0) stream->units.reset();
  resume_waiting();
  wake();
}

void H2Connection::respond(Stream& s, Response& res) {
  s.answered = true;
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
  const std::size_t body_size = res.body_view().size();
  bool with_body = status_has_body(res.status) && !head_request && body_size != 0;
  if (status_has_body(res.status)) {
    if (!head_request || body_size != 0) {
      length_size = static_cast<std::size_t>(
          std::to_chars(length_text, length_text + sizeof length_text, body_size).ptr - length_text);
      add("content-length", std::string_view(length_text, length_size));
    } else if (declared_length) {
      add("content-length", *declared_length);
    }
  }

  nghttp2_data_provider provider{};
  if (with_body) {
    const auto& o = shared_->options;
    if (res.shared_body) {
      s.shared_body = std::move(res.shared_body);
      s.out = *s.shared_body;
    } else {
      s.body = std::move(res.body);
      s.out = s.body;
      s.queued = s.body.size();
      queued_bytes_ += s.queued;
      largest_answer_ = std::max(largest_answer_, s.queued);
      if (s.queued > kSourcePiece && shared_->spool) s.spool_within(o);
    }
    s.total = s.out.size();
    s.sent = 0;
    if (s.spool_at != Clock::time_point::max()) {
      // The client's pace from here on, should the spool have no room.
      s.answer_at = Clock::now();
      s.taken_at_answer = watchdog_->taken();
      if (s.total > kSourcePiece) bound_unsent();
    }
    owed_bytes_ += s.total;
    owe_or_settle();
    provider.source.ptr = &s;
    provider.read_callback = &H2Connection::read_body;
  }
  int rv = nghttp2_submit_response(session_, s.id, nvs.data(), nvs.size(), with_body ? &provider : nullptr);
  if (rv != 0) {
    log_->error("HTTP/2 response not sent: {}", nghttp2_strerror(rv));
    refuse(s.id, NGHTTP2_INTERNAL_ERROR);
  }
}

Clock::time_point H2Connection::spool_due() {
  auto next = Clock::time_point::max();
  if (!shared_->spool) return next;
  auto& spool = *shared_->spool;
  const auto now = Clock::now();
  const auto allowance = kSourcePiece;
  for (auto& [id, stream] : streams_) {
    Stream& s = *stream;
    if (s.spool_at == Clock::time_point::max() || s.file) continue;
    if (s.queued <= allowance) {
      s.spool_at = Clock::time_point::max();  // taken in time
      continue;
    }
    if (s.spool_at > now) {
      next = std::min(next, s.spool_at);
      continue;
    }
    if (!tenant_) tenant_ = spool.tenant(watchdog_->closer());
    const auto unsent = s.out.substr(s.sent - s.out_at);
    auto stored = spool.store(tenant_, unsent);
    if (stored) {
      s.file = std::move(*stored);
      s.spooled_from = s.sent;
      s.out = {};
      std::string().swap(s.body);
      s.units.reset();
      s.spool_at = Clock::time_point::max();
      watchdog_->spooling(tenant_, spool.options().young);
      unsent_.slow();
      proof_from_ = watchdog_->taken();
      continue;
    }
    if (stored.error() == Spool::Refusal::too_large) {
      // More than a connection may spool: this stream ends, nobody else is
      // closed for it.
      refuse(id, NGHTTP2_INTERNAL_ERROR);
      s.spool_at = Clock::time_point::max();
      continue;
    }
    if (stored.error() == Spool::Refusal::failed) {
      s.spool_at = Clock::time_point::max();  // it goes from memory
      continue;
    }
    // Room is being made; past the bound of that wait the connection gives
    // up its answers, unless its client keeps up the protected rate: then
    // the answer goes on from memory, still counted among the builds.
    if (now >= s.spool_at + spool.room_wait()) {
      if (tenant_->closing() ||
          watchdog_->rate_since(s.answer_at, s.taken_at_answer) < spool.options().protected_rate) {
        close();
        return next;
      }
      s.spool_at = Clock::time_point::max();
      continue;
    }
    next = std::min(next, now + Spool::kRetry);
  }
  return next;
}

asio::awaitable<void> H2Connection::reader() {
  std::vector<uint8_t> buf(16 * 1024);
  error_code ec;
  while (!closed_ && !done_) {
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
  if (ec && ec != asio::error::eof) close();
  if (!closed_ && !done_) {
    // Nothing more will be read: what can still go out goes (see
    // end_what_cannot_finish).
    done_ = true;
    end_what_cannot_finish();
  }
}

bool H2Connection::end_what_cannot_finish() {
  if (closed_) return true;
  if (nghttp2_session_get_remote_window_size(session_) <= 0) {
    close();
    return true;
  }
  for (auto& [id, stream] : streams_) {
    Stream& s = *stream;
    if (s.closed) continue;
    const bool to_go = !s.answered || s.sent < s.total;
    if (!s.receiving() && !(to_go && nghttp2_session_get_stream_remote_window_size(session_, id) <= 0)) continue;
    // As on_stream_close does once the reset is out, but now: the reset
    // may wait behind bytes the client does not read.
    s.closed = true;
    if (s.gone) s.gone->cancel();
    s.drop_answer();
    if (s.waiting) {
      s.waiting = false;
      std::erase(waiting_, id);
    }
    refuse(id, NGHTTP2_CANCEL);
  }
  wake();
  return false;
}

void H2Connection::bound_unsent() {
  unsent_.for_large_answer();
  if (unsent_.bounded() && !proof_from_) proof_from_ = watchdog_->taken();
}

void H2Connection::note_taken() {
  if (!proof_from_) return;
  const auto took = watchdog_->taken();
  if (took - std::min(took, *proof_from_) < UnsentBound::kProof) return;
  unsent_.lift();
  proof_from_.reset();
}

void H2Connection::spool_while_writing(Clock::time_point due) {
  if (due == Clock::time_point::max() || closed_) return;
  spool_timer_.expires_at(due);
  spool_timer_.async_wait([self = shared_from_this()](const error_code& ec) {
    // Cancelled, or late for a write that ended meanwhile.
    if (ec || self->closed_ || !self->writing_) return;
    self->spool_while_writing(self->spool_due());
  });
}

// What the writer keeps of its buffer between bursts: control frames and
// small answers.
constexpr std::size_t kIdleWriteBuffer = 4 * 1024;

asio::awaitable<void> H2Connection::writer() {
  std::string out;
  error_code ec;
  while (!closed_) {
    const auto next_body = expire_bodies();
    const auto next_spool = spool_due();
    const auto next_deadline = std::min(next_body, next_spool);
    if (closed_) co_return;
    if (done_ && end_what_cannot_finish()) co_return;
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
      // Bounded by the connection's deadline: a client that does not read
      // makes no progress. The answer bytes of each piece the kernel takes
      // are told to the watchdog, which asks the kernel how much of it the
      // client took.
      std::string_view rest = out;
      writing_ = true;
      spool_while_writing(next_spool);
      while (!rest.empty()) {
        auto n = co_await socket_.async_write_some(asio::buffer(rest), asio::redirect_error(asio::use_awaitable, ec));
        if (ec || closed_) break;
        rest.remove_prefix(n);
        const auto answer = std::min(n, answer_bytes_unwritten_);
        answer_bytes_unwritten_ -= answer;
        watchdog_->handed(answer);
        note_taken();
      }
      writing_ = false;
      spool_timer_.cancel();
      if (ec || closed_) {
        close();
        co_return;
      }
      owe_or_settle();
      continue;
    }
    // Once the client has half-closed, the connection ends when nothing more
    // goes out and no stream is left that may still be answered (handlers
    // of streams the client reset, still running, do not keep it).
    const bool open_streams =
        std::any_of(streams_.begin(), streams_.end(), [](const auto& e) { return !e.second->closed; });
    bool wants = nghttp2_session_want_read(session_) || nghttp2_session_want_write(session_);
    if (!wants || (done_ && !open_streams && !nghttp2_session_want_write(session_))) {
      close();
      co_return;
    }
    // A connection with no stream open keeps no write buffer of the size
    // its last answer needed (up to 64 KiB and a frame). One with answers
    // under way keeps it: freeing and growing it at every pause would churn
    // the allocator's large blocks.
    if (streams_.empty() && out.capacity() > kIdleWriteBuffer) std::string().swap(out);
    // Sleep until the reader or a finished handler has something queued, a
    // request body is overdue or an answer is due for the spool.
    wake_writer_.expires_at(next_deadline);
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
  // The window of request bodies is given back by hand (give_back), so a
  // client cannot make the connection buffer more than its bound.
  nghttp2_option* option = nullptr;
  nghttp2_option_new(&option);
  nghttp2_option_set_no_auto_window_update(option, 1);
  int rv = nghttp2_session_server_new2(&session_, cbs, this, option);
  nghttp2_option_del(option);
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

  progress();
  auto stop_watch = shared_->options.stopper->watch(socket_.get_executor());
  stop_watch.on_stop([this] { go_away(); });
  // Whatever closes the socket ends the connection, also while neither
  // the reader nor the writer waits on it (after the client's EOF, with
  // nothing it can take).
  watchdog_->on_close([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->close();
  });
  using namespace asio::experimental::awaitable_operators;
  co_await (reader() && writer());
  // Handlers still running keep this object (and the session) alive, but
  // they see `closed_` and leave the socket alone.
  close();
}

}  // namespace

asio::awaitable<void> serve_http2(std::shared_ptr<Watchdog> conn, std::string initial,
                                  std::shared_ptr<const Shared> shared) {
  auto h2 = std::make_shared<H2Connection>(std::move(conn), std::move(shared));
  co_await h2->run(std::move(initial));
}

}  // namespace davrel::http::detail
