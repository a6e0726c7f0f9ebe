// HTTP/1.1 and 1.0 connections, parsed with Beast. Requests of one
// connection are answered one after another, so pipelined requests get their
// answers in order; bytes of later requests wait in the read-ahead buffer
// (bounded) and then in the kernel's socket buffer.
#include "common/logging.hpp"
#include "http/body_chunks.hpp"
#include "http/connection.hpp"
#include "http/http1_send.hpp"
#include "http/peer.hpp"
#include "http/upgrade.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <iterator>
#include <optional>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace davrel::http::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;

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
  } else if (status_has_body(res.status) && res.stream) {
    // A length not known ahead: chunked, or (HTTP/1.0) to the connection's
    // end. A HEAD request gets the head a GET would.
    if (!f.http10)
      out += "transfer-encoding: chunked\r\n";
    else if (!f.head_request)
      f.keep_alive = false;
    body = !f.head_request;
  } else if (status_has_body(res.status)) {
    if (!f.head_request) {
      append_content_length(out, res.body_view().size());
      body = true;
    } else if (declared_length) {
      // HEAD: the length of the body a GET would get, when the service says.
      out += "content-length: ";
      out += *declared_length;
      out += "\r\n";
    } else if (res.body_view().size() != 0) {
      append_content_length(out, res.body_view().size());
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

// A request body read into fixed pieces as its bytes come (BodyPieces),
// never reserving its declared length before they come (as Beast's
// string_body does): room is taken for a body as it is read, and so is memory.
struct PiecedBody {
  using value_type = BodyPieces;
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>&, error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, error_code& ec) {
      std::size_t n = 0;
      for (const auto b : beast::buffers_range_ref(buffers)) {
        body_.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      ec = {};
      return n;
    }
    void finish(error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

using Parser = bhttp::request_parser<PiecedBody>;
using Message = bhttp::request<PiecedBody>;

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

// Reads the body the head announced into `req`, or flags it too large (then
// it is not read at all and the connection ends after the answer). Before
// each read `units` grows by what that read may add, so a client that
// declares a large body and sends nothing holds one piece. Room that does
// not fit is not waited for (see kSmallBody): 503, giving back what it
// holds. The body must end within io_timeout of its first piece.
// 0 when the request is ready; otherwise as read_head.
asio::awaitable<int> read_body(tcp::socket& socket, beast::flat_buffer& buffer, Parser& parser, Request& req,
                               BodyCount::Units& units, Watchdog& watchdog, const Shared& shared) {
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
  error_code ec;
  while (!parser.is_done()) {
    if (const auto need = room_to_read(); units.count() < need && !units.try_grow(need - units.count())) co_return 503;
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
    req.body = parser.get().body().take();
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

// Sends an answer: its head and body, then the rest of a streamed body as
// its producer makes it, each part to the socket while the client takes it
// promptly and to the spool otherwise (see Sender). A streamed body goes
// chunked (HTTP/1.0: it ends with the connection); one that breaks ends the
// connection without its last chunk, so that it never looks whole. False:
// the connection ends.
asio::awaitable<bool> send_answer(tcp::socket& socket, std::string_view head, Response& res, bool with_body,
                                  bool chunked, Watchdog& watchdog, UnsentBound& unsent, const Shared& shared) {
  const bool streamed = with_body && res.stream;
  const std::string_view body = with_body ? res.body_view() : std::string_view{};
  Sender out(socket, watchdog, unsent, shared, !res.shared_body, streamed || body.size() > kSourcePiece, res.client);
  if (streamed && chunked) out.chunked();
  bool ok = co_await out.put_after(head, body);
  // What the client did not take is in the kernel or the spool now.
  std::string().swap(res.body);
  res.shared_body.reset();
  if (ok && streamed) {
    auto stream = std::move(res.stream);
    ok = co_await stream(out);
    stream = nullptr;  // what the producer held goes now
    if (!ok) {
      auto log = logging::get(logging::kServerTarget);
      if (out.client_left())
        log->debug("a streamed answer ended early: {}", out.failure());
      else
        log->warn("a streamed answer broke after its first bytes ({}); its connection closes without its end",
                  out.failure().empty() ? "its producer failed" : out.failure());
      co_return false;
    }
  }
  co_return ok && co_await out.finish();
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
    req.peer = conn->peer();
    req.client_gone = [conn] { return client_gone(conn->socket()); };
    req.client_left = [conn] { return client_left(conn->socket()); };
    Framing framing;
    framing.head_request = req.method == "HEAD";
    framing.http10 = parser.get().version() == 10;
    framing.keep_alive = parser.keep_alive();
    bool drain_on_close = false;

    // Room for the body among the bodies being read is taken as it is read
    // (see read_body); a small one takes all of it at once, whatever the
    // count.
    // A request without a body takes nothing.
    auto body_units = shared.bodies->none(parser.is_done() ? std::string() : body_client(shared, req));
    if (const std::size_t room = body_room(parser, o); room > 0 && room <= kSmallBody) body_units.grow(room);
    if (!parser.is_done()) {
      if (int status = co_await read_body(socket, buffer, parser, req, body_units, watchdog, shared); status != 0) {
        // The bytes read, their room and the read buffer go before the
        // refusal is written: a refused connection lingers a few seconds.
        parser_box.reset();
        body_units.reset();
        buffer.clear();
        buffer.shrink_to_fit();
        if (status > 0) co_await refuse(socket, status, watchdog, o);
        co_return false;
      }
      body_units.settle(req.body.size());
      if (req.body_too_large) {
        framing.keep_alive = false;
        drain_on_close = true;
      }
    }

    watchdog.never();
    // The service may take as long as it needs; the connection waits.
    Response res = co_await answer(shared, std::move(req), framing);
    // The request, its body with it, is gone.
    body_units.reset();
    // The server is stopping: this answer is the connection's last.
    if (shared.options.stopper->stopping()) framing.keep_alive = false;
    const bool with_body = serialize_head(head, res, framing);
    if (!co_await send_answer(socket, head, res, with_body, !framing.http10, watchdog, unsent, shared)) co_return false;
    res.clear_body();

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
