// Process entry: runtime, `.env`, the settings, logging, then the start-up sequence.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>

#include "app/startup.hpp"
#include "common/dotenv.hpp"
#include "common/logging.hpp"
#include "config/config.hpp"
#include "http/server.hpp"

int main() {
  using namespace davrel;
  http::ignore_sigpipe();

  std::optional<boost::asio::io_context> main_context;
  std::optional<http::IoPool> workers;
  try {
    main_context.emplace(1);
    workers.emplace(0);  // one worker per core
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return 101;
  }

  std::error_code ec;
  dotenv::load(std::filesystem::current_path(ec));
  auto settings = config::Config::from_env();
  logging::init(settings.log.filter, settings.log.no_color);

  // The entry task runs on the main thread: start-up, then the accept loop.
  auto started = app::run(*workers, std::move(settings));
  boost::asio::co_spawn(*main_context, std::move(started), [](std::exception_ptr ep, std::string error) {
    if (ep) {
      try {
        std::rethrow_exception(ep);
      } catch (const std::exception& e) {
        error = e.what();
      } catch (...) {
        error = "unknown failure";
      }
    }
    logging::get("davrel_server")->error("Server error: {}", error);
    logging::flush();
    std::_Exit(1);
  });
  main_context->run();
  return 1;
}
