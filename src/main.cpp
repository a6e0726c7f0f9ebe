// Process entry: runtime, `.env`, the settings, logging, the stop signals,
// then the start-up sequence, which serves until SIGTERM or SIGINT.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>

#include "app/startup.hpp"
#include "app/stop_signals.hpp"
#include "common/dotenv.hpp"
#include "common/logging.hpp"
#include "common/stop.hpp"
#include "config/config.hpp"
#include "http/server.hpp"

int main() {
  using namespace davrel;
  http::ignore_sigpipe();

  // `.env` is read before any thread starts: it sets variables with setenv,
  // which must not run beside a thread that reads the environment.
  std::error_code ec;
  dotenv::load(std::filesystem::current_path(ec));

  std::optional<boost::asio::io_context> main_context;
  std::optional<http::IoPool> workers;
  try {
    main_context.emplace(1);
    workers.emplace(0);  // one worker per CPU the process may use
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return 101;
  }

  auto settings = config::Config::from_env();
  logging::init(settings.log.filter, settings.log.no_color);

  // Heard from here on; their thread outlives the workers, so the grace
  // period also bounds the teardown below.
  auto stopper = Stopper::create();
  std::optional<app::StopSignals> signals;
  signals.emplace(stopper, settings.shutdown_grace);

  // The entry task runs on the main thread: start-up, then the accept loop,
  // then the wait for what the stop lets finish.
  std::shared_ptr<void> held;
  bool stopped = false;
  auto started = app::run(*workers, std::move(settings), stopper);
  boost::asio::co_spawn(*main_context, std::move(started), [&](std::exception_ptr ep, app::Outcome outcome) {
    if (!ep && !outcome.error) {
      stopped = true;
      held = std::move(outcome.held);
      main_context->stop();
      return;
    }
    std::string error = outcome.error.value_or("");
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
  if (!stopped) return 1;

  // No worker runs from here on. The pool, Valkey and NATS connections close
  // as the last handles to them go: here, or with what is still suspended on
  // the workers when those are destroyed.
  workers->join();
  held.reset();
  workers.reset();
  main_context.reset();
  signals.reset();
  logging::get("davrel_server")->info("Server stopped");
  logging::flush();
  return 0;
}
