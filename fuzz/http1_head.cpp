// The HTTP/1.1 connection code around Beast, on arbitrary bytes: each input
// is sent on a fresh loopback connection to a real server (request heads,
// framing checks, bodies, pipelining, the answers' serialisation), the
// sending side is shut and everything up to the server's close is read.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "http/server.hpp"

namespace {

namespace asio = boost::asio;
using namespace davrel::http;

asio::awaitable<Response> echo(Request req) {
  std::string out = req.method + " " + req.target + "\n";
  for (const auto& h : req.headers.items()) out += h.name + ": " + h.value + "\n";
  out += req.body_too_large ? "too large\n" : req.body;
  Response r = Response::text(req.method == "DELETE" ? 204 : 200, std::move(out));
  // Headers the server must filter or frame itself.
  r.headers.add("connection", req.target.find("close") != std::string::npos ? "close" : "keep-alive");
  r.headers.add("content-length", "7");
  co_return r;
}

unsigned short start_server() {
  // Never destroyed: the server thread runs until the process ends, and a
  // context torn down by exit() under it is a use-after-destruction.
  static asio::io_context& ctx = *new asio::io_context;
  static IoPool& pool = *new IoPool(1);
  static std::promise<unsigned short> bound;
  static std::thread thread;
  ignore_sigpipe();
  asio::co_spawn(
      ctx,
      []() -> asio::awaitable<void> {
        auto listener = co_await bind_listener(ctx.get_executor(), "127.0.0.1:0");
        if (!listener) {
          bound.set_value(0);
          co_return;
        }
        bound.set_value(listener->local_endpoint().port());
        ServerOptions o;
        o.workers = &pool;
        o.max_body_bytes = 4096;
        o.max_header_bytes = 4096;
        o.idle_timeout = std::chrono::milliseconds(500);
        o.header_timeout = std::chrono::milliseconds(500);
        o.io_timeout = std::chrono::milliseconds(500);
        co_await serve(std::move(*listener), echo, o);
      },
      asio::detached);
  thread = std::thread([] { ctx.run(); });
  thread.detach();
  return bound.get_future().get();
}

unsigned short port() {
  static unsigned short p = start_server();
  return p;
}

// libFuzzer's timer (SIGALRM, every timeout/2 + 1 s) interrupts whatever
// blocking call this thread is in; the call is resumed, not taken for the
// server's answer. A connect so interrupted goes on in the background.
bool connect_to(int fd, unsigned short port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
  int err = errno;
  if (err == EINTR) {
    pollfd p{fd, POLLOUT, 0};
    int ready;
    while ((ready = ::poll(&p, 1, 5000)) < 0 && errno == EINTR) {
    }
    socklen_t len = sizeof err;
    if (ready < 0)
      err = errno;
    else if (ready == 0)
      err = ETIMEDOUT;
    else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err == 0) return true;
  }
  std::fprintf(stderr, "connect to the server: %s\n", std::strerror(err));
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const unsigned short p = port();
  if (p == 0) __builtin_trap();
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (!connect_to(fd, p)) __builtin_trap();
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // The HTTP/2 preface would switch protocols; this target is about HTTP/1.
  if (size >= 3 && std::memcmp(data, "PRI", 3) == 0) {
    ::close(fd);
    return 0;
  }
  for (size_t off = 0; off < size;) {
    auto n = ::send(fd, data + off, size - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buf[8192];
  for (;;) {
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // Whatever the server says is a status line first.
  if (!answer.empty() && answer.rfind("HTTP/1.1 ", 0) != 0) __builtin_trap();
  return 0;
}
