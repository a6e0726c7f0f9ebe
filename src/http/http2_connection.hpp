#pragma once
// HTTP/2 over cleartext with prior knowledge, driven by nghttp2, in three
// parts held by one connection object:
// - FrameReader (http2_read.cpp): feeds the socket's bytes to the session
//   and turns what the client sends into requests of the stream table;
// - StreamTable (http2_streams.cpp, http2_bodies.cpp): the streams, their
//   request bodies (and the room they hold), the handlers that answer them
//   and the answers they hold until they are framed;
// - Writer (http2_write.cpp): sends what the session has queued, frames
//   answers from memory or from the spool, and moves the rest of answers
//   their clients do not take promptly to the spool.
// Each request stream runs the service in a coroutine of its own on the
// connection's executor, so nothing here needs locking.
//
// What a connection holds is bounded: request bodies per stream
// (max_body_bytes), per connection (max_connection_body_bytes: the room its
// streams hold together) and server-wide (room among the bodies being read
// is taken for bytes as they may come, a window given being room taken, and
// a body that finds none is refused with 503; see StreamTable::cover_body),
// the time a request body may take (io_timeout, then 408), and answer bytes
// the client has not taken (max_queued_response_bytes per connection and
// answer_memory_bytes in memory over every connection, beyond which new
// requests wait). An answer's body (other than one every answer shares)
// is put a piece at a time and holds one piece in memory: what its client
// does not take within spool_after goes to a spool file that grows with the
// rest, read from there into DATA frames, and its producer is told to stop
// once the client left or the spool refuses (see Writer::put); the
// kernel's unsent bytes of large answers are bounded as over HTTP/1.1
// (UnsentBound). A connection whose client takes the answer
// bytes it is owed too slowly is closed by its watchdog (new streams and
// control frames are no progress there); one that has no stream for
// idle_timeout is closed too, and one whose client half-closed ends once
// nothing more can go (StreamTable::end_what_cannot_finish).
//
// The watchdog owns the socket. The connection is a heap object, and the
// parts are its members: everything they start (handlers, waits, timers)
// holds the connection by shared_ptr, and none refers into the frame of the
// coroutine that accepted it.
#include "common/logging.hpp"
#include "http/body_chunks.hpp"
#include "http/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>

namespace davrel::http::detail::h2 {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// The window every stream has open from its start (the connection sets no
// other): each WINDOW_UPDATE only gives back what was received.
constexpr std::size_t kStreamWindow = NGHTTP2_INITIAL_WINDOW_SIZE;

struct Stream {
  std::int32_t id = 0;
  Request req;
  std::size_t header_bytes = 0;
  bool headers_too_large = false;
  bool head_request = false;    // HEAD: the answer has no body (the request goes to the service)
  int body_refused = 0;  // the answer to a refused body: 503 when it found no room, 408 when overdue
  std::string cookie;           // every cookie field, joined
  Clock::time_point body_deadline;
  // The request body's room among the server's bodies being read: the
  // bytes kept, plus `body_ahead` for what the window the stream has open
  // may still bring.
  BodyCount::Units body_units;
  // The request body's bytes as they come; `req.body` once it is whole.
  BodyPieces body_in;
  std::size_t body_ahead = 0;
  std::size_t body_declared = 0;  // what the body may bring in all: its length, else max_body_bytes
  std::size_t body_withheld = 0;  // bytes received whose window is not given back yet
  bool body_queued = false;       // waits for room within the connection's bound
  // Ends the waits for this stream's closing (its handler's client_gone)
  // when it closes; made only for a wait.
  std::unique_ptr<asio::steady_timer> gone;
  bool waiting = false;        // complete, waiting for room in the response budget
  bool dispatched = false;     // the handler has started
  bool answered = false;       // its answer was submitted
  bool request_ended = false;  // END_STREAM seen from the client
  // nghttp2 closed the stream, or it was reset because it can never end
  // (see end_what_cannot_finish): its handler drops its answer.
  bool closed = false;
  // The answer's body. One every answer shares (`shared_body`) is framed
  // from that buffer and never spooled. Any other is put a piece at a time,
  // by the handler's stream or, for a whole answer larger than a piece, by
  // a producer of its own: `body` holds the bytes put and not framed yet,
  // from `framed_at` on, a piece (kSourcePiece) at most, until they go to a
  // growing `file` (the rest from `spooled_from` on) with everything after
  // them. `total` counts the bytes put so far.
  std::string body;
  std::shared_ptr<const std::string> shared_body;
  std::size_t total = 0;
  std::size_t sent = 0;
  std::size_t queued = 0;  // own response bytes not handed to nghttp2 yet
  // Counted among the server's answers in memory (StreamTable::recount):
  // a piece while its handler runs, then what its answer holds unframed.
  std::size_t held = 0;
  std::unique_ptr<Spool::File> file;
  std::size_t spooled_from = 0;
  bool stream_ended = false;  // all of it was put: END_STREAM once all is framed
  bool deferred = false;      // the data provider waits for more bytes
  std::size_t framed_at = 0;
  Clock::duration put_waited{};  // how long its puts waited for the client, in all
  std::uint64_t client = 0;      // the key its answer is for (Response::client)
  // Wakes a put that waits for the client to take bytes.
  std::unique_ptr<asio::steady_timer> taken;

  // The stream closed: every wait of it ends.
  void end_waits() {
    if (gone) gone->cancel();
    if (taken) taken->cancel();
  }

  // Still receiving a request body that nothing has answered yet.
  bool receiving() const { return !request_ended && !waiting && !dispatched; }

  // What its answer holds, memory and file, goes (the counts of the
  // connection are the caller's).
  void drop_answer() {
    std::string().swap(body);
    framed_at = 0;
    shared_body.reset();
    file.reset();
  }
};

class Connection;

// Reading frames: the socket's bytes into the session, and the session's
// callbacks for what the client sends, turned into the stream table's
// requests and bodies.
class FrameReader {
 public:
  explicit FrameReader(Connection& c) : c_(c) {}
  // The session's callbacks; their `user_data` is the connection.
  static void install(nghttp2_session_callbacks* cbs);
  // Until the client's side ends (or a protocol error).
  asio::awaitable<void> run();

 private:
  static int on_begin_frame(nghttp2_session* session, const nghttp2_frame_hd* hd, void* user_data);
  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data);
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                       const uint8_t* value, size_t valuelen, uint8_t flags, void* user_data);
  static int on_data_chunk(nghttp2_session*, uint8_t flags, int32_t stream_id, const uint8_t* data, size_t len,
                           void* user_data);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data);
  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user_data);
  static int on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* user_data);

  Connection& c_;
};

// The stream table: the streams, their request bodies and the room those
// hold, the line of complete requests waiting for the response budget, the
// handlers that answer them and the answers until they are framed.
class StreamTable {
 public:
  explicit StreamTable(Connection& c) : c_(c) {}
  ~StreamTable();
  StreamTable(const StreamTable&) = delete;
  StreamTable& operator=(const StreamTable&) = delete;

  Stream* find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }
  bool empty() const { return streams_.empty(); }
  // Some stream is still receiving a request body / may still be answered.
  bool any_receiving() const;
  bool any_open() const;
  std::size_t active() const { return active_; }
  const std::unordered_map<std::int32_t, std::shared_ptr<Stream>>& all() const { return streams_; }

  // A request's headers begin.
  void open(std::int32_t id);
  // HEADERS or DATA of a request came (END_STREAM: `ended`).
  void frame_received(std::int32_t id, bool headers, bool ended);
  void data(std::int32_t id, const uint8_t* data, std::size_t len);
  // nghttp2 closed the stream.
  void closed(std::int32_t id);
  // A stream closed while its client was still sending it: HEADERS (its
  // trailers) may still come for it, sent before the client learnt.
  bool closed_while_receiving(std::int32_t id) const { return std::ranges::find(cut_short_, id) != cut_short_.end(); }
  // Answers 408 to streams whose body is overdue; the earliest deadline
  // still running.
  Clock::time_point expire_bodies();
  // See Connection::close: every stream's waits end and its answer goes.
  void close_all();
  // After the client half-closed its side (EOF) it can send no
  // WINDOW_UPDATE, so it can take no more than its windows allow now. It
  // still gets every answer that fits in them, as a client that half-closes
  // once its requests are sent expects (and one that then reads nothing is
  // judged by the minimum rate as any other). A stream that can never end
  // is reset: one whose request is incomplete (the rest of its body cannot
  // come), and one whose window is shut while some of its answer is still to
  // go, or all of it, not built yet (a streamed answer: not ended yet). Its
  // waits end, its memory and file go, its handler, if waiting in the line,
  // never runs, and a put of its stream says false. When the connection's own window is
  // shut the client can take nothing at all, and the connection ends. True
  // when it ended.
  bool end_what_cannot_finish();

  // Own response bytes handed to nghttp2 (or dropped), or put for a
  // streamed answer.
  void unqueue(Stream& s, std::size_t n);
  // What `s` holds of its answer in memory changed: the server's count of
  // answers in memory follows.
  void recount(Stream& s);
  void enqueue(Stream& s, std::size_t n) {
    s.queued += n;
    queued_bytes_ += n;
  }

 private:
  // The request is complete (or refused early): run it, or let it wait
  // while the response budget is spent.
  void ready(Stream& s);
  void dispatch(Stream& s);
  void resume_waiting();
  // Runs the stream's handler. `self` is this table's connection, held from
  // the spawn on, whenever the coroutine first runs.
  asio::awaitable<void> handle(std::shared_ptr<Connection> self, std::shared_ptr<Stream> stream);
  // Submits the answer; the rest of a streamed body to run, if any.
  BodyStream respond(Stream& s, Response& res);
  // Runs the rest of a streamed body into the stream, then ends the stream
  // (END_STREAM when whole, RST_STREAM when it broke).
  asio::awaitable<void> stream_rest(std::shared_ptr<Stream> s, BodyStream rest);
  void refuse(std::int32_t id, uint32_t code);

  // Request bodies: a stream holds room among the server's bodies for the
  // bytes it kept and for what its open window may still bring, within the
  // connection's bound; its window is given back only as that room is held
  // (see cover_body); one that finds no room is refused.
  enum class Cover { held, over_bound, refused };
  void reserve_body(Stream& s);
  Cover cover_body(Stream& s, bool from_line = false);
  void serve_body_line();
  void keep_body_bytes(Stream& s, std::size_t n);
  void end_body(Stream& s);
  void release_body(Stream& s);
  // The body goes, all its room with it, and the stream is answered `status`.
  void refuse_body(Stream& s, int status = 503);
  void give_back(std::int32_t id, std::size_t n);
  void give_back_withheld(Stream& s);

  // Room in the response budget for one more handler: the bytes queued plus
  // a share for each answer still being built, and room among the server's
  // answers in memory. With nothing queued and nothing running there is
  // always room, so an answer larger than the budget is still built and
  // delivered.
  bool room_for_handler() const;
  static constexpr std::size_t kBuildsPerBudget = 8;
  // A wait that ends when the stream or the connection closes: at once
  // when either has already.
  asio::awaitable<std::tuple<boost::system::error_code>> gone(Stream& s);

  Connection& c_;
  std::unordered_map<std::int32_t, std::shared_ptr<Stream>> streams_;
  std::deque<std::int32_t> waiting_;  // complete requests waiting for the response budget
  std::size_t active_ = 0;            // handlers running, including those of reset streams
  // No body is overdue before this (the earliest deadline when the bodies
  // were last looked at, or a newer stream's): spares the writer a look at
  // every stream each time it wakes.
  Clock::time_point next_body_due_ = Clock::time_point::max();
  // The room the connection's bodies hold or ask for, against
  // max_connection_body_bytes, and the streams that wait for some of it to
  // go back (in order).
  std::size_t body_held_ = 0;
  std::deque<std::int32_t> body_line_;
  std::size_t queued_bytes_ = 0;    // own response bytes not handed to nghttp2 yet
  std::size_t largest_answer_ = 0;  // own answer bytes, the most one answer had
  // The latest streams closed while their client was still sending (see
  // closed_while_receiving), as many as may be open at once.
  std::deque<std::int32_t> cut_short_;
};

// Writing: the writer coroutine that sends what the session has queued, the
// data provider that frames answers from memory or their spool files, the
// puts that move the rest of answers their clients do not take promptly to
// the spool, and the counts of what the connection owes its client.
class Writer {
 public:
  explicit Writer(Connection& c);
  asio::awaitable<void> run();
  // Something may be queued for the client, or a deadline moved.
  void wake() { wake_.cancel(); }
  void stop() { wake(); }
  // The data provider of an answer whose first bytes (or shared body) are
  // in the stream; `large`: more than a piece may be owed (see
  // UnsentBound).
  nghttp2_data_provider provide(Stream& s, bool large);
  // A piece of an answer: into the stream's buffer while its client
  // takes bytes promptly (a put waits for room there at most `spool_after`
  // in all for an answer, however long when there is no spool), then to a
  // growing spool file with everything after it. False when the stream or
  // the connection closed, or the spool refused. `at_once`: no waiting for
  // room in the spool (see BodySink::put_now).
  asio::awaitable<bool> put(std::shared_ptr<Stream> s, std::string_view bytes, bool at_once = false);
  // The answer's producer returned: whole, it ends once all is
  // framed; broken, its stream is reset.
  void end_stream(Stream& s, bool whole);
  // A stream closed before its answer was all framed.
  void forget(Stream& s);

 private:
  static ssize_t read_body(nghttp2_session*, int32_t stream_id, uint8_t* buf, size_t length, uint32_t* data_flags,
                           nghttp2_data_source* source, void* user_data);
  ssize_t read(Stream& s, uint8_t* buf, std::size_t length, uint32_t* data_flags);
  // The stream's body is owed to the client from now on, read by read_body.
  nghttp2_data_provider owe(Stream& s);
  // Bytes were put: they are owed, and the data provider may go on.
  void added(Stream& s, std::size_t n);
  // The unframed rest of a streamed answer moves to a growing spool file;
  // false when the spool refuses it or finds no room within its wait.
  asio::awaitable<bool> spool_stream(std::shared_ptr<Stream> s, bool at_once);
  // The connection owes its client answer bytes while any are unsent (and
  // then until the client has taken them from the kernel).
  void owe_or_settle();
  // Large answers: the kernel holds little of them unsent until the client
  // has shown that it takes them (see UnsentBound).
  void bound_unsent();
  void note_taken();

  Connection& c_;
  asio::steady_timer wake_;
  UnsentBound unsent_;
  std::optional<std::size_t> proof_from_;  // taken when the kernel's unsent bytes were bounded
  // Answer bytes nghttp2 has framed that the writer has not handed to the
  // kernel yet. Only these count as bytes the client takes: a client that
  // keeps its windows shut and sends PINGs takes the answers to them, and
  // none of what the connection holds for it.
  std::size_t answer_bytes_unwritten_ = 0;
  // Answer bytes (own and shared bodies) not framed yet.
  std::size_t owed_bytes_ = 0;
  std::shared_ptr<Spool::Tenant> tenant_;  // once an answer was spooled
};

// The connection: its socket (the watchdog's), session, deadline and state,
// and the three parts.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // `conn` owns the socket (see Watchdog): the connection holds it as long
  // as any of its handlers or timers may run.
  Connection(std::shared_ptr<Watchdog> conn, std::shared_ptr<const Shared> shared);
  ~Connection();

  asio::awaitable<void> run(std::string initial);

  // The connection's deadline: none while a handler runs, io_timeout after
  // the last progress while streams are open, idle_timeout otherwise.
  void progress() {
    last_progress_ = Clock::now();
    rearm();
  }
  // While a body is still coming, its own deadline (io_timeout, then 408)
  // acts first; the connection's waits once more for that answer to go out.
  void rearm();
  // The server stops: no new streams; those the session has taken finish,
  // then the writer ends the connection (nghttp2 wants neither to read nor
  // to write once GOAWAY is out and no stream is open).
  void go_away();
  // The connection ends, however that comes (the client left, a protocol
  // error, the watchdog, the spool): its socket closes, the waits of its
  // streams end (a handler waiting in the line never runs), and what their answers
  // hold, memory and spool files, goes now rather than once the last handler
  // still running returns.
  void close();

  std::shared_ptr<Watchdog> watchdog;
  asio::ip::tcp::socket& socket;  // the watchdog's
  std::shared_ptr<const Shared> shared;
  std::shared_ptr<spdlog::logger> log;
  nghttp2_session* session = nullptr;
  bool closed = false;
  bool done = false;        // the session wants neither to read nor to write
  bool going_away = false;  // GOAWAY submitted for the server's stop

  FrameReader reader{*this};
  StreamTable streams{*this};
  Writer writer{*this};

 private:
  Clock::time_point last_progress_ = Clock::now();
};

}  // namespace davrel::http::detail::h2
