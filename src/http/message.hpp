#pragma once
// The request and response values the server hands to the router. Handler
// code never sees the transport (Beast or nghttp2) types.
#include <boost/asio/awaitable.hpp>

#include <any>
#include <cstdint>
#include <functional>
#include <typeindex>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace davrel::http {

inline bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// True when every byte is a horizontal tab or visible ASCII (space to
// tilde): the header values that are read as text.
inline bool is_visible_ascii(std::string_view v) {
  for (unsigned char c : v)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

struct Header {
  std::string name;  // lower-case on requests (HTTP/2 requires it; HTTP/1.1 is folded)
  std::string value;
};

// A header list that keeps order and duplicates.
class Headers {
 public:
  // First value of a header, if any (case-insensitive name).
  std::optional<std::string_view> get(std::string_view name) const {
    for (const auto& h : items_)
      if (iequals(h.name, name)) return std::string_view(h.value);
    return std::nullopt;
  }
  std::vector<std::string_view> get_all(std::string_view name) const {
    std::vector<std::string_view> out;
    for (const auto& h : items_)
      if (iequals(h.name, name)) out.emplace_back(h.value);
    return out;
  }
  void add(std::string name, std::string value) { items_.push_back({std::move(name), std::move(value)}); }
  // Replaces every header of that name with one value.
  void set(std::string name, std::string value) {
    erase(name);
    items_.push_back({std::move(name), std::move(value)});
  }
  void erase(std::string_view name) {
    std::erase_if(items_, [&](const Header& h) { return iequals(h.name, name); });
  }
  bool contains(std::string_view name) const { return get(name).has_value(); }
  const std::vector<Header>& items() const { return items_; }
  size_t size() const { return items_.size(); }

 private:
  std::vector<Header> items_;
};

// Values attached to a request on its way through the stack (the signed-in
// caller, for example), keyed by type.
class Extensions {
 public:
  template <class T>
  void insert(T value) {
    for (auto& [k, v] : items_)
      if (k == std::type_index(typeid(T))) {
        v = std::move(value);
        return;
      }
    items_.emplace_back(std::type_index(typeid(T)), std::any(std::move(value)));
  }
  template <class T>
  const T* get() const {
    for (const auto& [k, v] : items_)
      if (k == std::type_index(typeid(T))) return std::any_cast<T>(&v);
    return nullptr;
  }

 private:
  std::vector<std::pair<std::type_index, std::any>> items_;
};

enum class Version { http10, http11, http2 };

inline std::string_view version_text(Version v) {
  switch (v) {
    case Version::http10: return "HTTP/1.0";
    case Version::http11: return "HTTP/1.1";
    case Version::http2: return "HTTP/2.0";
  }
  return "HTTP/1.1";
}

struct Request {
  std::string method;  // as sent, e.g. "GET"
  std::string target;  // request target as received: path and query
  Version version = Version::http11;
  Headers headers;
  std::string body;
  // True when the body was longer than the server buffers (2 MiB); `body`
  // then holds no data and the body extractor refuses the request.
  bool body_too_large = false;
  // Set by the router: the matched pattern's parameters, still
  // percent-encoded, in pattern order.
  std::vector<std::pair<std::string, std::string>> path_params;
  Extensions extensions;
  // Set by the server: the address of the socket's peer, as text ("1.2.3.4",
  // "::1"); empty when the request did not come over a socket.
  std::string peer;
  // Set by the server: ends when the client has gone away (closed the
  // connection, reset the stream). Unset: it never does.
  std::function<boost::asio::awaitable<void>()> client_gone;
  // Set by the server: whether the client has gone away by now, without
  // waiting (its answer will not be read). Unset: it has not.
  std::function<bool()> client_left;

  // The path part of the target (before '?'), still percent-encoded.
  std::string_view path() const {
    std::string_view t = target;
    auto q = t.find('?');
    return q == std::string_view::npos ? t : t.substr(0, q);
  }
  // The raw query (after '?'), empty when there is none.
  std::string_view query() const {
    std::string_view t = target;
    auto q = t.find('?');
    return q == std::string_view::npos ? std::string_view{} : t.substr(q + 1);
  }
};

class UpgradedConnection;  // defined by the server for protocol upgrades

// Where the pieces of a streamed body go as they are made.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // Passes `bytes` on: to the client when it takes them promptly, else to the
  // spool. The caller may reuse its buffer once this returns. False when
  // neither could take them (or the client is gone): the producer must stop
  // at once (and return false).
  virtual boost::asio::awaitable<bool> put(std::string_view bytes) = 0;
  // The same for a producer that holds what others wait for (a list's
  // database connection): never waits for room in the spool. False at once
  // when neither the client (within the answer's grace) nor the spool can
  // take the bytes.
  virtual boost::asio::awaitable<bool> put_now(std::string_view bytes) { return put(bytes); }
};

// The rest of a body whose length is not known ahead (a list read from the
// database as its rows arrive): puts every further piece into the sink and
// says whether the body is whole. False: it broke (HTTP/1.1 closes the
// connection without the last chunk; HTTP/2 resets the stream), and the
// client never takes it for a whole answer.
using BodyStream = std::function<boost::asio::awaitable<bool>(BodySink&)>;

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // A body that every answer carrying it shares read-only (a file compiled
  // into the program, a document serialised once): the server sends it from
  // this one buffer and never copies it per answer. When set, it is the body
  // and `body` stays empty.
  std::shared_ptr<const std::string> shared_body;
  // Set by a handler that takes over the connection after answering
  // (WebSocket). The server sends the response head, then calls this with
  // the raw connection. HTTP/1.1 only.
  std::function<boost::asio::awaitable<void>(std::shared_ptr<UpgradedConnection>)> on_upgrade;
  // The rest of a body of unknown length, run once its head and `body` (the
  // first bytes) are on their way. No content-length then: HTTP/1.1 sends it
  // chunked (HTTP/1.0: the connection closes after it), HTTP/2 as DATA
  // frames ended once the stream returns true. A HEAD request never runs it.
  BodyStream stream;
  // Completes the answer before its head goes out, on the request's turn:
  // a list's first rows, which make its first piece and tell whether it is
  // longer (or replace it with the route's error). The router runs it, and
  // never for a HEAD request, whose answer is the head a GET's has before
  // it (no length), so that a list route answers HEAD without running its
  // statement.
  std::function<boost::asio::awaitable<void>(Response&)> prepare;
  // The client the answer is for, as the router named it once the
  // request's turn was taken (the key's number, see ClientSlot); 0: none.
  // The spool shares its room among clients by it.
  std::uint64_t client = 0;

  std::string_view body_view() const {
    return shared_body ? std::string_view(*shared_body) : std::string_view(body);
  }
  void clear_body() {
    body.clear();
    shared_body.reset();
    stream = nullptr;
    prepare = nullptr;
  }

  static Response empty(int status) {
    Response r;
    r.status = status;
    return r;
  }
  static Response text(int status, std::string body) {
    Response r;
    r.status = status;
    r.headers.set("content-type", "text/plain; charset=utf-8");
    r.body = std::move(body);
    return r;
  }
  static Response json(int status, std::string body) {
    Response r;
    r.status = status;
    r.headers.set("content-type", "application/json");
    r.body = std::move(body);
    return r;
  }
  static Response shared(int status, std::string content_type, std::shared_ptr<const std::string> body) {
    Response r;
    r.status = status;
    r.headers.set("content-type", std::move(content_type));
    r.shared_body = std::move(body);
    return r;
  }
};

// The one service the server runs every request through.
using Service = std::function<boost::asio::awaitable<Response>(Request)>;

// Standard reason phrases ("Internal Server Error" for 500).
std::string_view reason_phrase(int status);

}  // namespace davrel::http
