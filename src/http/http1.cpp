// HTTP/1.1 and 1.0 connections, parsed with Beast. Requests of one
// connection are answered one after another, so pipelined requests get their
// answers in order; bytes of later requests wait in the read-ahead buffer
// (bounded) and then in the kernel's socket buffer.
#include "common/logging.hpp"
#include "http/connection.hpp"
#include "http/peer.hpp"
#include "http/upgrade.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <array>
#include <iterator>
#include <optional>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

namespace davrel::http::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;

void UnsentBound::set(State s) {
  state_ = s;
  if (!socket_.is_open()) return;
  // 0 is the system's default: no bound.
  const int lowat = s == State::bounded ? static_cast<int>(kSourcePiece) : 0;
  ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowat, sizeof lowat);
}

namespace {

void append_status_line(std::string& out, int status) {
  out += "HTTP/1.1 ";
  char digits[8];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, status);
  out.append(digits, end);
  out += ' ';
  out += reason_phrase(status);
  out += "\r\n";
}

void append_content_length(std::string& out, std::size_t n) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
  out += "content-length: ";
  out.append(digits, end);
  out += "\r\n";
}

bool has_token(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    auto comma = list.find(',');
    auto item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (iequals(item, token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

struct Framing {
  bool head_request = false;  // answer to HEAD: never a body
  bool keep_alive = true;     // in: what the request allows; out: what we do
  bool http10 = false;
  bool upgrade = false;       // a 101 whose handler takes the socket
};

// Writes the response head into `out` and tells whether the body goes out.
// The server owns the framing headers (content-length, transfer-encoding,
// connection); the service's copies of them are not passed on, except the
// connection header of an upgrade.
bool serialize_head(std::string& out, Response& res, Framing& f) {
  if (res.status < 100 || res.status > 999) res.status = 500;
  out.clear();
  append_status_line(out, res.status);
  std::optional<std::string_view> declared_length;
  for (const auto& h : res.headers.items()) {
    if (!is_valid_header_name(h.name) || !is_valid_header_value(h.value)) {
      logging::get(logging::kServerTarget)->warn("dropped invalid response header {}", h.name);
      continue;
    }
    if (iequals(h.name, "content-length")) {
      declared_length = h.value;
      continue;
    }
    if (iequals(h.name, "transfer-encoding")) continue;
    if (iequals(h.name, "connection") && !f.upgrade) {
      if (has_token(h.value, "close")) f.keep_alive = false;
      continue;
    }
    out += h.name;
    out += ": ";
    out += h.value;
    out += "\r\n";
  }
  bool body = false;
  if (f.upgrade) {
    // No framing: the connection belongs to the new protocol after the head.
  } else if (status_has_body(res.status)) {
    if (!f.head_request) {
      append_content_length(out, res.body_size());
      body = true;
    } else if (declared_length) {
      // HEAD: the length of the body a GET would get, when the service says.
      out += "content-length: ";
      out += *declared_length;
      out += "\r\n";
    } else if (res.body_size() != 0) {
      append_content_length(out, res.body_size());
    }
  }
  if (!f.upgrade) {
    if (!f.keep_alive && !f.http10)
      out += "connection: close\r\n";
    else if (f.keep_alive && f.http10)
      out += "connection: keep-alive\r\n";
  }
  out += "\r\n";
  return body;
}

// A short answer of the server's own, after which the connection closes.
std::string error_response(int status) {
  std::string out;
  append_status_line(out, status);
  out += "content-length: 0\r\nconnection: close\r\n\r\n";
  return out;
}

// Writes one short text of the server's own (an error answer, an interim
// 100), each write within `timeout` of the one before.
asio::awaitable<bool> write_all(tcp::socket& socket, std::string_view bytes, Watchdog& watchdog,
                                std::chrono::milliseconds timeout) {
  error_code ec;
  while (!bytes.empty()) {
    watchdog.expires_after(timeout);
    auto n = co_await socket.async_write_some(asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
    bytes.remove_prefix(n);
  }
  co_return true;
}

// Closing with unread input makes the kernel reset the connection, and the
// client may then lose the response it has not read yet. So the sending side
// is shut first and the input drained for a short while.
asio::awaitable<void> lingering_close(tcp::socket& socket, Watchdog& watchdog,
                                      std::chrono::milliseconds timeout) {
  error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  watchdog.expires_after(std::min(timeout, std::chrono::milliseconds(5000)));
  char sink[16 * 1024];
  for (;;) {
    co_await socket.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
}

bool is_protocol_error(const error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

// Answers with one of the server's own errors and ends the connection.
asio::awaitable<void> refuse(tcp::socket& socket, int status, Watchdog& watchdog, const ServerOptions& o) {
  auto answer = error_response(status);
  if (co_await write_all(socket, answer, watchdog, o.io_timeout))
    co_await lingering_close(socket, watchdog, o.io_timeout);
}

// A request body kept as a string that grows with the bytes read, never
// reserving its declared length before they come (as Beast's string_body
// does): room is taken for a body as it is read, and so is memory.
struct GrowingBody {
  using value_type = std::string;
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>& length, error_code& ec) {
      declared_ = length ? static_cast<std::size_t>(*length) : 0;
      ec = {};
    }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, error_code& ec) {
      const auto n = asio::buffer_size(buffers);
      // Grows as a string does, but never past the declared length.
      if (body_.capacity() < body_.size() + n)
        body_.reserve(std::max(body_.size() + n,
                               declared_ > 0 ? std::min(2 * body_.capacity(), declared_) : 2 * body_.capacity()));
      for (const auto b : beast::buffers_range_ref(buffers)) body_.append(static_cast<const char*>(b.data()), b.size());
      ec = {};
      return n;
    }
    void finish(error_code& ec) { ec = {}; }

   private:
    value_type& body_;
    std::size_t declared_ = 0;
  };
};

using Parser = bhttp::request_parser<GrowingBody>;
using Message = bhttp::request<GrowingBody>;

// The final transfer coding of a request, if it has any.
std::optional<std::string_view> final_transfer_coding(const Message& msg) {
  std::optional<std::string_view> last;
  for (const auto& field : msg) {
    if (field.name() != bhttp::field::transfer_encoding) continue;
    std::string_view list = field.value();
    while (!list.empty()) {
      auto comma = list.find(',');
      auto item = list.substr(0, comma);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (!item.empty()) last = item;
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
    if (!last) last = std::string_view{};  // a field with no coding in it
  }
  return last;
}

// Heads whose framing cannot be trusted. A body whose last transfer coding is
// not chunked has no knowable end, so reading on would take the body's bytes
// for the next request; and HTTP/1.1 names the target host exactly once.
bool has_sound_framing(const Message& msg) {
  if (auto coding = final_transfer_coding(msg); coding && !iequals(*coding, "chunked")) return false;
  auto hosts = msg.equal_range(bhttp::field::host);
  auto n = std::distance(hosts.first, hosts.second);
  return msg.version() == 11 ? n == 1 : n <= 1;
}

// Reads the next request head into `parser`. 0 when it is there; otherwise
// the status to refuse the connection with, or -1 to end it silently.
asio::awaitable<int> read_head(tcp::socket& socket, beast::flat_buffer& buffer, Parser& parser,
                               Watchdog& watchdog, const ServerOptions& o) {
  error_code ec;

  // The head must arrive whole within the header bound (slow clients
  // cannot hold a connection open by trickling bytes).
  watchdog.expires_after(o.header_timeout);
  parser.header_limit(static_cast<std::uint32_t>(o.max_header_bytes));
  parser.body_limit(boost::none);  // the declared length is checked by read_body
  co_await bhttp::async_read_header(socket, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    int status = -1;
    if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow)
      status = 431;
    else if (is_protocol_error(ec))
      status = 400;
    co_return watchdog.expired() ? -1 : status;
  }
  const auto& msg = parser.get();
  if (msg.version() != 10 && msg.version() != 11) co_return 505;
  if (!has_sound_framing(msg)) co_return 400;
  co_return 0;
}

Request to_request(const Message& msg) {
  Request req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  req.version = msg.version() == 10 ? Version::http10 : Version::http11;
  for (const auto& field : msg) req.headers.add(to_lower(field.name_string()), std::string(field.value()));
  return req;
}

// What the body the head announces may hold once read: nothing when it is
// over the bound (it is refused unread), else its declared length, or the
// bound when it is chunked.
std::size_t body_room(const Parser& parser, const ServerOptions& o) {
  if (parser.is_done()) return 0;
  auto declared = parser.content_length();
  if (!declared) return o.max_body_bytes;
  return *declared > o.max_body_bytes ? 0 : static_cast<std::size_t>(*declared);
}

// Room among the bodies being read grown by `n`, waiting at most `timeout`
// for it, first come, first served. A body that has not begun (`turn` null)
// waits behind those under way; one under way takes it at once while it has
// the bodies' turn, and waits for room or for the turn (see kSmallBody).
// False when neither came in time.
asio::awaitable<bool> grow_within(const Shared& shared, ByteSemaphore::Units& units, std::size_t n,
                                  std::chrono::milliseconds timeout, ByteSemaphore::Units* turn) {
  using namespace asio::experimental::awaitable_operators;
  auto& bodies = *shared.bodies;
  if (turn != nullptr && turn->count() > 0) {
    units.grow(n);
    co_return true;
  }
  if (units.try_grow(n)) co_return true;
  if (turn != nullptr) {
    if (auto t = shared.body_turn->none(); t.try_grow(1)) {
      *turn = std::move(t);
      units.grow(n);
      co_return true;
    }
  }
  if (timeout <= std::chrono::milliseconds::zero()) co_return false;
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  if (turn == nullptr) {
    auto r =
        co_await (bodies.acquire([n] { return n; }, true) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (r.index() != 0 || !std::get<0>(r)) co_return false;
    units.absorb(std::move(*std::get<0>(r)));
    co_return true;
  }
  auto r = co_await (bodies.acquire(n) || shared.body_turn->acquire(1) ||
                     timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (r.index() == 0 && std::get<0>(r)) {
    units.absorb(std::move(*std::get<0>(r)));
    co_return true;
  }
  if (r.index() == 1 && std::get<1>(r)) {
    *turn = std::move(*std::get<1>(r));
    units.grow(n);
    co_return true;
  }
  co_return false;
}

// Reads the body the head announced into `req`, or flags it too large
// (then it is not read at all and the connection ends after the answer).
// Room among the bodies being read is taken into `units` as the body is
// read: before each read, for what it may add (the bytes the buffer holds
// or takes in one read, no more than the rest of the body). So a client
// that declares a large body and sends nothing holds one piece, not its
// declared length; one request at a time is read on a connection, so that
// is also all the connection holds.
//
// Bodies that hold part of what they need and wait for more do not wait for
// each other for good: one under way at a time has the bodies' turn and
// goes on (see kSmallBody); a body that has begun asks before those that
// have not (they wait `behind`), so room that goes back lets bodies end
// rather than start; and a body must end within io_timeout of its first
// piece, the waits for further ones included (a wait that outlasts it
// answers 503 and gives back what the body holds). The first piece waits
// at most io_timeout too (then 503). 0 when the request is ready; otherwise
// as read_head.
asio::awaitable<int> read_body(tcp::socket& socket, beast::flat_buffer& buffer, Parser& parser, Request& req,
                               ByteSemaphore::Units& units, Watchdog& watchdog, const Shared& shared) {
  using Clock = std::chrono::steady_clock;
  const auto& o = shared.options;
  auto declared = parser.content_length();
  if (declared && *declared > o.max_body_bytes) {
    req.body_too_large = true;
    co_return 0;
  }
  parser.body_limit(o.max_body_bytes);  // bounds a chunked body
  const std::size_t whole = declared ? static_cast<std::size_t>(*declared) : o.max_body_bytes;
  auto room_to_read = [&] { return std::min(whole, parser.get().body().size() + buffer.max_size()); };
  std::optional<Clock::time_point> deadline;  // from the first piece on
  ByteSemaphore::Units turn;                  // the bodies' turn, once this body took it
  error_code ec;
  while (!parser.is_done()) {
    if (const auto need = room_to_read(); units.count() < need) {
      watchdog.never();
      const auto left =
          deadline ? std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()) : o.io_timeout;
      if (!co_await grow_within(shared, units, need - units.count(), left, deadline ? &turn : nullptr)) co_return 503;
    }
    if (!deadline) {
      if (parser.get().version() == 11) {
        auto expect = req.headers.get("expect");
        if (expect && iequals(*expect, "100-continue")) {
          static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          if (!co_await write_all(socket, kContinue, watchdog, o.io_timeout)) co_return -1;
        }
      }
      deadline = Clock::now() + o.io_timeout;
    }
    watchdog.expires_at(*deadline);
    co_await bhttp::async_read_some(socket, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  if (ec == bhttp::error::body_limit) {
    req.body_too_large = true;
  } else if (ec) {
    co_return is_protocol_error(ec) && !watchdog.expired() ? 400 : -1;
  } else {
    req.body = std::move(parser.get().body());
  }
  co_return 0;
}

// The service's answer; a failing service is a 500 that ends the connection.
// (The logger is looked up only when there is something to log: the lookup
// takes a lock that every worker shares.)
asio::awaitable<Response> answer(const Shared& shared, Request req, Framing& framing) {
  auto log = [] { return logging::get(logging::kServerTarget); };
  Response res;
  bool failed = false;
  try {
    res = co_await shared.service(std::move(req));
  } catch (const std::exception& e) {
    log()->error("service failed: {}", e.what());
    failed = true;
  } catch (...) {
    log()->error("service failed");
    failed = true;
  }
  if (failed) {
    res = Response::empty(500);
    framing.keep_alive = false;
  }
  framing.upgrade = res.status == 101 && res.on_upgrade && !framing.http10;
  if (res.status < 200 && !framing.upgrade) {
    // An interim status cannot end an exchange.
    log()->error("service answered {} without an upgrade", res.status);
    res = Response::empty(500);
  }
  co_return res;
}

// Hands the socket, with the bytes read ahead of it, to the upgrade handler.
asio::awaitable<void> hand_over(tcp::socket& socket, beast::flat_buffer& buffer, Response& res,
                                Watchdog& watchdog) {
  watchdog.stop();
  std::string rest(static_cast<const char*>(buffer.data().data()), buffer.size());
  error_code ec;
  socket.non_blocking(false, ec);  // the new protocol's code gets the socket as it was
  auto conn = std::make_shared<UpgradedConnection>(std::move(socket), std::move(rest));
  try {
    co_await res.on_upgrade(std::move(conn));
  } catch (const std::exception& e) {
    logging::get(logging::kServerTarget)->error("upgraded connection failed: {}", e.what());
  }
}

using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

// Ends when the client closes its side of the connection. Bytes of a next
// request (pipelined) show that it is still there; then nothing more can
// be learnt without reading them, and this waits until cancelled.
asio::awaitable<void> client_gone(tcp::socket& socket) {
  auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  char c;
  const auto n = ::recv(socket.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) co_return;
  asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
}

// A handler that may build a large answer takes a build's share of the
// count before it starts (its answer's real bytes replace the share once
// built); one whose client left meanwhile does not start. It holds what it
// uses: the request (and its turn) may be kept by the service beyond the
// frame that serves the connection.
asio::awaitable<bool> build_turn(std::shared_ptr<Watchdog> conn, std::shared_ptr<const Shared> shared,
                                 std::shared_ptr<ByteSemaphore::Units> held) {
  co_return co_await take_build_share(*shared, *held, [&conn] { return client_gone(conn->socket()); });
}

// Waits for room in the spool for the rest of an answer (`size` bytes that
// `write` puts in the file): the spool makes it by closing slower
// connections, whose files go once they end. None when there was none in
// time (or the connection was closed meanwhile), `refused` then saying
// why: `wait` (no room in time), `failed` (the spool could not write it),
// `too_large` (it never fits).
asio::awaitable<std::unique_ptr<Spool::File>> spool_rest(tcp::socket& socket, Spool& spool,
                                                         const std::shared_ptr<Spool::Tenant>& tenant, std::size_t size,
                                                         const std::function<bool(int)>& write,
                                                         Spool::Refusal& refused) {
  const auto deadline = Clock::now() + spool.room_wait();
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    auto r = spool.store(tenant, size, write);
    if (r) co_return std::move(*r);
    refused = r.error();
    if (refused != Spool::Refusal::wait) co_return nullptr;
    if (Clock::now() >= deadline || !socket.is_open() || tenant->closing()) co_return nullptr;
    pause.expires_after(Spool::kRetry);
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// Sends a spooled part of an answer as the kernel takes it, each send within
// `timeout` of the one before.
asio::awaitable<bool> send_file(tcp::socket& socket, Spool::File& file, Watchdog& watchdog,
                                std::chrono::milliseconds timeout) {
  error_code ec;
  socket.native_non_blocking(true, ec);
  if (ec) co_return false;
  off_t offset = 0;
  const auto size = static_cast<off_t>(file.size());
  while (offset < size) {
    watchdog.expires_after(timeout);
    const auto n = ::sendfile(socket.native_handle(), file.fd(), &offset,
                              static_cast<std::size_t>(std::min<off_t>(size - offset, 1 << 20)));
    if (n > 0) {
      watchdog.handed(static_cast<std::size_t>(n));
      file.sent(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      co_await socket.async_wait(tcp::socket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return false;
      continue;
    }
    co_return false;
  }
  co_return true;
}

void advance(std::string_view& head, std::string_view& body, std::size_t n) {
  const auto from_head = std::min(n, head.size());
  head.remove_prefix(from_head);
  body.remove_prefix(n - from_head);
}

// Sends an answer. Head and body go from memory while the client takes them
// promptly: most answers are taken whole by the first write, and a fast
// reader takes even a large one within `spool_after` (and never stops for
// `spool_stall` meanwhile). What is left of a
// large own body after that goes to the spool and out from there, so a
// client that reads slowly or not at all holds no memory for it. A body
// source is written a piece at a time as the client takes it, and its rest
// straight to the spool. An own body larger than the allowance counts
// among the answers being built until it is sent or spooled. Each write
// must go through within io_timeout of the one before, and the client must
// keep up the minimum rate.
asio::awaitable<bool> send_answer(tcp::socket& socket, std::string_view head, Response& res, bool with_body,
                                  Watchdog& watchdog, UnsentBound& unsent, const Shared& shared,
                                  ByteSemaphore::Units& units) {
  const auto& o = shared.options;
  BodySource* source = with_body ? res.source.get() : nullptr;
  std::string piece;  // the source's piece in hand
  std::string_view body;
  std::size_t left = 0;  // body bytes not handed to the kernel yet
  if (source != nullptr) {
    shared.hold_answer(units, source->held());
    left = source->size();
    source->next(piece, kSourcePiece);
    body = piece;
  } else {
    body = with_body ? res.body_view() : std::string_view{};
    left = body.size();
    if (with_body && !res.shared_body) shared.hold_answer(units, body.size());
    else units.reset();
  }
  bool may_spool = units.count() != 0 && shared.spool != nullptr;
  // A large answer that may be spooled: the kernel holds no more of it
  // than a piece beyond what is on its way until the client shows it takes
  // it (see UnsentBound). One piece or less goes in one write anyway.
  std::size_t proof_from = 0;
  if (may_spool && left > kSourcePiece) {
    unsent.for_large_answer();
    if (unsent.bounded()) proof_from = watchdog.taken();
  }
  // The next piece once the one in hand is out.
  auto refill = [&] {
    if (source == nullptr || !body.empty() || left == 0) return;
    piece.clear();
    source->next(piece, kSourcePiece);
    body = piece;
  };

  error_code ec;
  // (Declared once for the whole coroutine: with the array in a block of
  // its own, `units` came out of the first write corrupted under clang 16's
  // sanitizers.)
  std::array<asio::const_buffer, 2> bufs{asio::buffer(head), asio::buffer(body)};
  std::size_t n = 0;
  auto wrote = [&](std::size_t k) {
    watchdog.handed(k);
    const auto from_head = std::min(k, head.size());
    left -= k - from_head;
    advance(head, body, k);
    refill();
  };
  watchdog.expires_after(o.io_timeout);
  n = co_await socket.async_write_some(bufs, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return false;
  wrote(n);
  // (A source that ends before its stated size leaves `left`: the client
  // would wait for bytes that never come, so the connection closes.)
  if (head.empty() && body.empty()) co_return left == 0;

  watchdog.owe();
  // The client's pace from here on, should the spool have no room for it.
  const auto t0 = Clock::now();
  const auto taken0 = may_spool ? watchdog.taken() : 0;
  const auto spool_at = Clock::now() + o.spool_after;
  std::optional<asio::steady_timer> grace;
  std::unique_ptr<Spool::File> file;
  std::shared_ptr<Spool::Tenant> tenant;
  while (!head.empty() || !body.empty()) {
    watchdog.expires_after(o.io_timeout);
    bufs = {asio::buffer(head), asio::buffer(body)};
    if (!may_spool || left <= o.answer_allowance) {
      n = co_await socket.async_write_some(bufs, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return false;
      wrote(n);
      continue;
    }
    // Written from memory until the client has had its chance to take it.
    if (!grace) grace.emplace(socket.get_executor(), std::min(spool_at, Clock::now() + o.spool_stall));
    // Both outcomes are kept: a write that completes in the same turn as
    // the timer has handed its bytes to the kernel whichever of the two is
    // seen first, and they must be counted, or the spool would send them a
    // second time.
    auto [order, e, k, timer_ec] =
        co_await asio::experimental::make_parallel_group(socket.async_write_some(bufs, asio::deferred),
                                                         grace->async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (e && e != asio::error::operation_aborted) co_return false;
    if (k > 0 || order[0] == 0) {
      wrote(k);
      grace->expires_at(std::min(spool_at, Clock::now() + o.spool_stall));
      if (unsent.bounded()) {
        const auto took = watchdog.taken();
        if (took - std::min(took, proof_from) >= UnsentBound::kProof) unsent.lift();
      }
      continue;
    }
    // Not taken in time: the rest of the body goes to the spool, and the
    // memory and the units go back.
    unsent.slow();
    tenant = shared.spool->tenant(watchdog.closer());
    auto refused = Spool::Refusal::wait;
    const std::string_view rest = body;
    file = co_await spool_rest(
        socket, *shared.spool, tenant, left, [&](int fd) { return write_rest(fd, left, rest, source); }, refused);
    if (!file) {
      // Larger than a connection may spool: its connection ends, and nobody
      // else was closed for it.
      if (refused == Spool::Refusal::too_large) co_return false;
      // A source half written to a file that failed cannot start again.
      const bool failed = refused == Spool::Refusal::failed;
      if (failed && source != nullptr) co_return false;
      // No room in time: a client that keeps up the protected rate is never
      // given up (its answer goes on from memory, still counted among the
      // builds); any other is.
      if (!failed && (!socket.is_open() || tenant->closing() ||
                      watchdog.rate_since(t0, taken0) < shared.spool->options().protected_rate))
        co_return false;
      may_spool = false;  // it goes from memory
      continue;
    }
    body = {};
    left = 0;
    std::string().swap(piece);
    std::string().swap(res.body);
    res.source.reset();
    source = nullptr;
    units.reset();
    watchdog.spooling(tenant, shared.spool->options().young);
  }
  if (left != 0) co_return false;
  if (file && !co_await send_file(socket, *file, watchdog, o.io_timeout)) co_return false;
  watchdog.handed_all();
  co_return true;
}

}  // namespace

asio::awaitable<bool> serve_http1(const std::shared_ptr<Watchdog>& conn, std::string_view initial, UnsentBound& unsent,
                                  const std::shared_ptr<const Shared>& shared_ptr) {
  tcp::socket& socket = conn->socket();
  Watchdog& watchdog = *conn;
  const Shared& shared = *shared_ptr;
  const auto& o = shared.options;
  beast::flat_buffer buffer(o.max_header_bytes + o.read_ahead_bytes);
  {
    auto mb = buffer.prepare(initial.size());
    std::memcpy(mb.data(), initial.data(), initial.size());
    buffer.commit(initial.size());
  }
  std::string head;

  for (;;) {
    // Nothing pending: the caller waits for the next request without this
    // frame, its buffer or its parser.
    if (buffer.size() == 0) co_return true;
    // On the heap for this request only: an idle connection keeps no parser.
    auto parser_box = std::make_unique<Parser>();
    Parser& parser = *parser_box;
    if (int status = co_await read_head(socket, buffer, parser, watchdog, o); status != 0) {
      if (status > 0) co_await refuse(socket, status, watchdog, o);
      co_return false;
    }

    Request req = to_request(parser.get());
    req.peer = peer_address(socket);
    req.client_gone = [conn] { return client_gone(conn->socket()); };
    Framing framing;
    framing.head_request = req.method == "HEAD";
    framing.http10 = parser.get().version() == 10;
    framing.keep_alive = parser.keep_alive();
    bool drain_on_close = false;

    // Room for the body among the bodies being read is taken as it is read
    // (see read_body); a small one takes all of it at once and never waits.
    // A request without a body takes nothing.
    auto body_units = shared.bodies->none();
    if (const std::size_t room = body_room(parser, o); room > 0 && room <= kSmallBody) body_units.grow(room);
    if (!parser.is_done()) {
      if (int status = co_await read_body(socket, buffer, parser, req, body_units, watchdog, shared); status != 0) {
        if (status > 0) co_await refuse(socket, status, watchdog, o);
        co_return false;
      }
      body_units.set(req.body.size());
      if (req.body_too_large) {
        framing.keep_alive = false;
        drain_on_close = true;
      }
    }

    watchdog.never();
    auto build_box = std::make_shared<ByteSemaphore::Units>();
    ByteSemaphore::Units& build_units = *build_box;
    req.build_turn = [conn, shared_ptr, build_box] { return build_turn(conn, shared_ptr, build_box); };
    // The service may take as long as it needs; the connection waits.
    Response res = co_await answer(shared, std::move(req), framing);
    // The request, its body with it, is gone.
    body_units.reset();
    // The server is stopping: this answer is the connection's last.
    if (shared.options.stopper->stopping()) framing.keep_alive = false;
    bool with_body = serialize_head(head, res, framing);
    // clear() would keep the body's buffer.
    auto drop_body = [&res] {
      std::string().swap(res.body);
      res.shared_body.reset();
      res.source.reset();
    };
    if (!with_body) drop_body();
    if (!co_await send_answer(socket, head, res, with_body, watchdog, unsent, shared, build_units)) co_return false;
    build_units.reset();
    drop_body();

    if (framing.upgrade) {
      co_await hand_over(socket, buffer, res, watchdog);
      co_return false;
    }
    if (!framing.keep_alive) {
      if (drain_on_close) co_await lingering_close(socket, watchdog, o.io_timeout);
      co_return false;
    }
  }
}

}  // namespace davrel::http::detail
