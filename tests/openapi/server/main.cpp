// Serves the fixture router (with the document and its browser page) on
// 127.0.0.1 at a free port, prints the port on the first line of standard
// output, and stops by itself after two minutes, so that a forgotten
// instance cannot linger. Used by render_test.sh.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdio>

#include "http/server.hpp"
#include "openapi/fixture.hpp"

int main() {
  namespace asio = boost::asio;
  davrel::http::ignore_sigpipe();
  const auto& f = openapitest::fixture();
  asio::io_context io;
  davrel::http::IoPool workers(1);
  int status = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto listener = co_await davrel::http::bind_listener(io.get_executor(), "127.0.0.1:0");
        if (!listener) {
          std::fprintf(stderr, "bind failed: %s\n", listener.error().c_str());
          status = 1;
          io.stop();
          co_return;
        }
        std::printf("%u\n", static_cast<unsigned>(listener->local_endpoint().port()));
        std::fflush(stdout);
        davrel::http::ServerOptions options;
        options.workers = &workers;
        co_await davrel::http::serve(std::move(*listener), f.service, options);
      },
      asio::detached);
  asio::steady_timer deadline(io, std::chrono::minutes(2));
  deadline.async_wait([&](auto) { io.stop(); });
  io.run();
  return status;
}
