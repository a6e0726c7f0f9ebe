// HTTP/1.1 and 1.0 connections, parsed with Beast. Requests of one
// connection are answered one after another, so pipelined requests get their
// answers in order; bytes of later requests wait in the read-ahead buffer
// (bounded) and then in the kernel's socket buffer.
#include "common/logging.hpp"
#include "http/connection.hpp"
#include "http/upgrade.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <array>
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
  } else if (status_has_body(res.status)) {
    if (!f.head_request) {
      append_content_length(out, res.body.size());
      body = true;
    } else if (declared_length) {
      // HEAD: the length of the body a GET would get, when the service says.
      out += "content-length: ";
      out += *declared_length;
      out += "\r\n";
    } else if (!res.body.empty()) {
      append_content_length(out, res.body.size());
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

asio::awaitable<bool> write_all(tcp::socket& socket, std::string_view head, std::string_view body,
                                Watchdog& watchdog, std::chrono::milliseconds timeout) {
  watchdog.expires_after(timeout);
  error_code ec;
  std::array<asio::const_buffer, 2> bufs{asio::buffer(head), asio::buffer(body)};
  co_await asio::async_write(socket, bufs, asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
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

}  // namespace

asio::awaitable<bool> serve_http1(tcp::socket& socket, std::string initial, Watchdog& watchdog,
                                  const Shared& shared) {
  const auto& o = shared.options;
  beast::flat_buffer buffer(o.max_header_bytes + o.read_ahead_bytes);
  {
    auto mb = buffer.prepare(initial.size());
    std::memcpy(mb.data(), initial.data(), initial.size());
    buffer.commit(initial.size());
    initial = std::string();
  }
  std::string head;
  error_code ec;
  auto log = logging::get(logging::kServerTarget);

  for (;;) {
    // Nothing pending: the caller waits for the next request without this
    // frame, its buffer or its parser.
    if (buffer.size() == 0) co_return true;

    // The head must arrive whole within the header bound (slow clients
    // cannot hold a connection open by trickling bytes).
    watchdog.expires_after(o.header_timeout);
    // On the heap for this request only: an idle connection keeps no parser.
    auto parser_box = std::make_unique<bhttp::request_parser<bhttp::string_body>>();
    auto& parser = *parser_box;
    parser.header_limit(static_cast<std::uint32_t>(o.max_header_bytes));
    parser.body_limit(boost::none);  // the declared length is checked below
    co_await bhttp::async_read_header(socket, buffer, parser,
                                      asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      int status = 0;
      if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow)
        status = 431;
      else if (is_protocol_error(ec))
        status = 400;
      if (status != 0 && !watchdog.expired()) {
        auto answer = error_response(status);
        if (co_await write_all(socket, answer, {}, watchdog, o.io_timeout))
          co_await lingering_close(socket, watchdog, o.io_timeout);
      }
      co_return false;
    }

    auto& msg = parser.get();
    if (msg.version() != 10 && msg.version() != 11) {
      auto answer = error_response(505);
      if (co_await write_all(socket, answer, {}, watchdog, o.io_timeout))
        co_await lingering_close(socket, watchdog, o.io_timeout);
      co_return false;
    }

    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.version = msg.version() == 10 ? Version::http10 : Version::http11;
    for (const auto& field : msg) req.headers.add(to_lower(field.name_string()), std::string(field.value()));

    Framing framing;
    framing.head_request = req.method == "HEAD";
    framing.http10 = msg.version() == 10;
    framing.keep_alive = parser.keep_alive();
    bool drain_on_close = false;

    if (!parser.is_done()) {
      auto declared = parser.content_length();
      if (declared && *declared > o.max_body_bytes) {
        // Not read at all: the service sees the flag, the connection ends
        // after the answer.
        req.body_too_large = true;
      } else {
        parser.body_limit(o.max_body_bytes);  // bounds a chunked body
        if (msg.version() == 11) {
          auto expect = req.headers.get("expect");
          if (expect && iequals(*expect, "100-continue")) {
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            if (!co_await write_all(socket, kContinue, {}, watchdog, o.io_timeout)) co_return false;
          }
        }
        watchdog.expires_after(o.io_timeout);
        co_await bhttp::async_read(socket, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
        if (ec == bhttp::error::body_limit) {
          req.body_too_large = true;
        } else if (ec) {
          if (is_protocol_error(ec) && !watchdog.expired()) {
            auto answer = error_response(400);
            if (co_await write_all(socket, answer, {}, watchdog, o.io_timeout))
              co_await lingering_close(socket, watchdog, o.io_timeout);
          }
          co_return false;
        } else {
          req.body = std::move(parser.get().body());
        }
      }
      if (req.body_too_large) {
        framing.keep_alive = false;
        drain_on_close = true;
      }
    }

    // The service may take as long as it needs; the connection waits.
    watchdog.never();
    Response res;
    bool failed = false;
    try {
      res = co_await shared.service(std::move(req));
    } catch (const std::exception& e) {
      log->error("service failed: {}", e.what());
      failed = true;
    } catch (...) {
      log->error("service failed");
      failed = true;
    }
    if (failed) {
      res = Response::empty(500);
      framing.keep_alive = false;
    }

    framing.upgrade = res.status == 101 && res.on_upgrade && !framing.http10;
    if (res.status < 200 && !framing.upgrade) {
      // An interim status cannot end an exchange.
      log->error("service answered {} without an upgrade", res.status);
      res = Response::empty(500);
    }
    bool with_body = serialize_head(head, res, framing);
    std::string_view body = with_body ? std::string_view(res.body) : std::string_view{};
    if (!co_await write_all(socket, head, body, watchdog, o.io_timeout)) co_return false;

    if (framing.upgrade) {
      watchdog.stop();
      std::string rest(static_cast<const char*>(buffer.data().data()), buffer.size());
      socket.non_blocking(false, ec);  // the new protocol's code gets the socket as it was
      auto conn = std::make_shared<UpgradedConnection>(std::move(socket), std::move(rest));
      try {
        co_await res.on_upgrade(std::move(conn));
      } catch (const std::exception& e) {
        log->error("upgraded connection failed: {}", e.what());
      }
      co_return false;
    }
    if (!framing.keep_alive) {
      if (drain_on_close) co_await lingering_close(socket, watchdog, o.io_timeout);
      co_return false;
    }
  }
}

}  // namespace davrel::http::detail
