#pragma once
// A real server on a loopback port with a small echo service, and a blocking
// raw-socket client for speaking HTTP/1.x byte by byte.
#include "http/server.hpp"
#include "http/upgrade.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

namespace davrel::http::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

// Answers with what it received:
//   "<method> <target> <version>\ntoo_large=<0|1>\nlen=<n>\n<name>: <value>\n...\n\n<body>"
// "/slow..." waits 200 ms first; "/throw" fails; "/no-content" answers 204
// with a body the server must not send.
inline asio::awaitable<Response> echo_service(Request req) {
  if (req.path().starts_with("/slow")) {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(200));
    co_await t.async_wait(asio::use_awaitable);
  }
  if (req.path() == "/throw") throw std::runtime_error("handler fault");
  if (req.path() == "/no-content") co_return Response::text(204, "must not be sent");
  std::string out = req.method + " " + req.target + " " + std::string(version_text(req.version)) + "\n";
  out += "too_large=" + std::string(req.body_too_large ? "1" : "0") + "\n";
  out += "len=" + std::to_string(req.body.size()) + "\n";
  for (const auto& h : req.headers.items()) out += h.name + ": " + h.value + "\n";
  out += "\n";
  out += req.body;
  co_return Response::text(200, std::move(out));
}

// The value of "<key>=" or "<key>: " on its own line of an echo body.
inline std::string echo_field(const std::string& body, const std::string& key) {
  for (const std::string sep : {"=", ": "}) {
    auto needle = "\n" + key + sep;
    auto at = ("\n" + body).find(needle);
    if (at == std::string::npos) continue;
    auto start = at + needle.size() - 1;
    auto end = body.find('\n', start);
    return body.substr(start, end - start);
  }
  return "<missing>";
}

// Bytes that differ by their place, so that an answer put together from the
// wrong parts of its spool file is seen.
inline std::string patterned(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return out;
}

// What the producers of streamed answers did: how many are not destroyed
// yet, how many put their last piece (their stream said true), and how many
// were told false by the sink.
struct Producers {
  std::atomic<int> alive{0};
  std::atomic<int> finished{0};
  std::atomic<int> refused{0};
};

// A streamed answer: `first` as its first bytes, then `rest` a piece of
// `piece` bytes at a time, `every` apart. With `break_after`, the stream
// says it broke once that many bytes of the rest are put. `at_once`: its
// pieces never wait for room in the spool, as a list's do.
inline Response streamed(std::string_view first, std::string_view rest, Producers& p,
                         std::size_t piece = 64 * 1024, std::chrono::milliseconds every = {},
                         std::size_t break_after = std::string_view::npos, bool at_once = false) {
  struct Alive {
    Producers& p;
    explicit Alive(Producers& q) : p(q) { ++p.alive; }
    ~Alive() { --p.alive; }
  };
  auto r = Response::text(200, std::string(first));
  r.stream = [rest, &p, piece, every, break_after, at_once, alive = std::make_shared<Alive>(p)](BodySink& sink)
      -> asio::awaitable<bool> {
    std::optional<asio::steady_timer> pause;
    for (std::size_t at = 0; at < rest.size(); at += piece) {
      if (at >= break_after) co_return false;
      if (every.count() > 0) {
        if (!pause) pause.emplace(co_await asio::this_coro::executor);
        pause->expires_after(every);
        co_await pause->async_wait(asio::use_awaitable);
      }
      const auto bytes = rest.substr(at, piece);
      if (!co_await (at_once ? sink.put_now(bytes) : sink.put(bytes))) {
        ++p.refused;
        co_return false;
      }
    }
    ++p.finished;
    co_return true;
  };
  return r;
}

// The body of a chunked message whose head ends before `from` in `bytes`,
// once its last chunk is there.
inline std::optional<std::string> dechunk(std::string_view bytes, std::size_t from) {
  std::string out;
  for (;;) {
    const auto line_end = bytes.find("\r\n", from);
    if (line_end == std::string_view::npos) return std::nullopt;
    const auto size = std::stoul(std::string(bytes.substr(from, line_end - from)), nullptr, 16);
    from = line_end + 2;
    if (bytes.size() < from + size + 2) return std::nullopt;
    if (size == 0) return out;
    out.append(bytes.substr(from, size));
    from += size + 2;
  }
}

// A new file of `tenant` holding `bytes`, as a connection spools an answer
// (`at_once`: a list's, which cannot wait).
inline Result<std::unique_ptr<Spool::File>, Spool::Refusal> store(Spool& spool,
                                                                  const std::shared_ptr<Spool::Tenant>& tenant,
                                                                  std::string_view bytes, bool at_once = false) {
  auto file = spool.open_growing(tenant, at_once);
  if (!file) return file;
  if (auto r = (*file)->append(bytes, at_once); !r) return unexpected(r.error());
  return file;
}

// A directory of the test's own for spool files, gone with it.
struct SpoolDir {
  std::filesystem::path path;
  SpoolDir() {
    std::string t = (std::filesystem::temp_directory_path() / "davrel-spool-test-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~SpoolDir() { std::filesystem::remove_all(path); }
  std::shared_ptr<Spool> open(std::size_t limit, std::chrono::milliseconds young = std::chrono::seconds(3)) const {
    auto s = Spool::open({.dir = path.string(), .limit = limit, .young = young});
    EXPECT_TRUE(s) << s.error();
    return s ? *s : nullptr;
  }
  std::size_t entries() const {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(path), {}));
  }
};

// Files of the process are limited to `bytes` while it lives (a disk that
// is full for larger ones); writing past it gives EFBIG, not a signal.
struct FileSizeLimit {
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &before);
    old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit now = before;
    now.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &now);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, old_handler);
  }
  rlimit before{};
  void (*old_handler)(int);
};

class TestServer {
 public:
  explicit TestServer(ServerOptions options = {}, Service service = echo_service) {
    ignore_sigpipe();  // the tests write to connections the server may have closed
    options.workers = &pool_;
    std::promise<unsigned short> bound;
    auto fut = bound.get_future();
    asio::co_spawn(
        ctx_,
        [&, options, service]() -> asio::awaitable<void> {
          auto listener = co_await bind_listener(ctx_.get_executor(), "127.0.0.1:0");
          if (!listener) {
            bound.set_value(0);
            co_return;
          }
          bound.set_value(listener->local_endpoint().port());
          co_await serve(std::move(*listener), service, options);
        },
        asio::detached);
    thread_ = std::thread([this] { ctx_.run(); });
    port_ = fut.get();
    if (port_ == 0) ADD_FAILURE() << "could not bind the test server";
  }
  ~TestServer() {
    ctx_.stop();
    thread_.join();
  }
  unsigned short port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  IoPool pool_{2};  // outlives ctx_: the accept loop holds sockets of the pool
  asio::io_context ctx_;
  std::thread thread_;
  unsigned short port_ = 0;
};

// Bytes of this process's heap in use (server and client both live here);
// none where a sanitizer's allocator stands in for the C library's.
inline std::optional<std::size_t> heap_in_use() {
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
  return std::nullopt;
#endif
#endif
  return mallinfo2().uordblks;
}

// A blocking client with a receive time-out, so a server fault fails the test
// instead of hanging it.
class RawClient {
 public:
  explicit RawClient(unsigned short port) : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    timeval tv{5, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  void send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }

  // One response; `head_request` for the answer to HEAD (no body follows).
  boost::beast::http::response<boost::beast::http::string_body> read(bool head_request = false) {
    boost::beast::http::response_parser<boost::beast::http::string_body> parser;
    parser.body_limit(16 * 1024 * 1024);
    parser.skip(head_request);
    boost::beast::http::read(socket_, buffer_, parser);
    return parser.release();
  }
  // True when the server closed the connection (EOF with nothing pending).
  bool closed_by_peer() {
    if (buffer_.size() != 0) return false;
    char c;
    boost::system::error_code ec;
    socket_.read_some(asio::buffer(&c, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }
  // Everything until the server closes.
  std::string read_to_end() {
    std::string out(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    buffer_.consume(buffer_.size());
    char chunk[4096];
    boost::system::error_code ec;
    for (;;) {
      auto n = socket_.read_some(asio::buffer(chunk), ec);
      if (ec) break;
      out.append(chunk, n);
    }
    return out;
  }
  tcp::socket& socket() { return socket_; }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

}  // namespace davrel::http::testing
