// The HTTP transport alone, for load tests: a fixed service that answers
// GET / with a small body and everything else with 404. Serves on the
// address given as the first argument with the worker count given as the
// second (default: one per core).
#include "http/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace http = davrel::http;
namespace asio = boost::asio;

int main(int argc, char** argv) {
  http::ignore_sigpipe();
  std::string address = argc > 1 ? argv[1] : "127.0.0.1:8080";
  std::size_t threads = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 0;
  // The same size as the static file the load script gives nginx.
  static const std::string kBody(64, 'x');

  http::IoPool pool(threads);
  http::ServerOptions options;
  options.workers = &pool;
  http::Service service = [](http::Request req) -> asio::awaitable<http::Response> {
    if (req.path() == "/" && (req.method == "GET" || req.method == "HEAD"))
      co_return http::Response::text(200, kBody);
    co_return http::Response::empty(404);
  };

  asio::io_context io;
  int status = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto listener = co_await http::bind_listener(io.get_executor(), address);
        if (!listener) {
          std::fprintf(stderr, "bind %s: %s\n", address.c_str(), listener.error().c_str());
          status = 1;
          io.stop();
          co_return;
        }
        std::printf("listening on %s with %zu workers\n", address.c_str(), pool.size());
        std::fflush(stdout);
        co_await http::serve(std::move(*listener), service, options);
      },
      asio::detached);
  io.run();
  return status;
}
