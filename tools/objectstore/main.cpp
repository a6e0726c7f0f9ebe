// davrel_objectstore: the object-store stand-in for development and tests
// (see standin.hpp). Production points SEAWEEDFS_URL at a real store.
//
//   davrel_objectstore --master 127.0.0.1:8333 --volume 127.0.0.1:8334
//                      [--data DIR] [--max-mib 512] [--max-objects 1000000]
//
// With --data the objects are kept in DIR and survive a restart; without it
// they are kept in memory only.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "tools/objectstore/standin.hpp"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: davrel_objectstore --master HOST:PORT --volume HOST:PORT [--data DIR] [--max-mib N] "
               "[--max-objects N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace davrel;
  objectstore::Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Flags come in pairs with their values, so a flag left last ends in the usage text before
    // argv is read past its end; a lone --help does so too.
    if (i + 1 >= argc) return usage();
    std::string_view value = argv[++i];
    if (arg == "--master") {
      options.master_address = std::string(value);
    } else if (arg == "--volume") {
      options.volume_address = std::string(value);
    } else if (arg == "--max-mib") {
      std::size_t mib = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), mib);
      // from_chars stops at the first non-digit, so the end check turns away "12x", while an empty
      // value fails through ec. The cap of 1048576 MiB keeps the shifted result at 2^40 bytes or
      // less; 512 becomes 536870912.
      if (ec != std::errc{} || end != value.data() + value.size() || mib == 0 || mib > (std::size_t{1} << 20))
        return usage();
      options.max_bytes = mib << 20;
    } else if (arg == "--max-objects") {
      std::size_t n = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (ec != std::errc{} || end != value.data() + value.size() || n == 0 || n > 100'000'000) return usage();
      options.max_objects = n;
    } else if (arg == "--data") {
      // An empty name would select memory-only storage, so it is refused instead of quietly giving
      // up persistence.
      if (value.empty()) return usage();
      options.data_dir = std::string(value);
    } else {
      return usage();
    }
  }

  // Writing to a connection the peer has closed can raise SIGPIPE, which ends a process by
  // default, so this must come before serving begins.
  http::ignore_sigpipe();
  boost::asio::io_context io(1);
  http::IoPool workers(2);
  int status = 0;
  // Both lambdas use main's locals by reference, which holds because those outlive io.run(). The
  // result is optional so that an empty one can be passed along when start throws.
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<std::optional<Result<std::shared_ptr<objectstore::StandIn>, std::string>>> {
        co_return co_await objectstore::StandIn::start(io.get_executor(), workers, options);
      },
      [&](std::exception_ptr ep, std::optional<Result<std::shared_ptr<objectstore::StandIn>, std::string>> started) {
        std::string error;
        if (ep) {
          try {
            std::rethrow_exception(ep);
          } catch (const std::exception& e) {
            error = e.what();
          }
        } else if (!started || !*started) {
          error = started ? started->error() : "did not start";
        }
        if (!error.empty()) {
          std::fprintf(stderr, "davrel_objectstore: %s\n", error.c_str());
          status = 1;
          // Makes run() return, so that main exits with status 1.
          io.stop();
          return;
        }
        // Shows the ports really bound, which the flags do not tell when they ask for port 0.
        std::printf("davrel_objectstore: master %s, volume port %u, %s\n", (**started)->master_url().c_str(),
                    static_cast<unsigned>((**started)->volume_port()),
                    options.data_dir.empty() ? "objects in memory" : ("objects in " + options.data_dir).c_str());
        // Output to a pipe is usually block-buffered; without the flush, a parent process waiting
        // for this line might not see it while run() blocks.
        std::fflush(stdout);
      });
  io.run();
  return status;
}
