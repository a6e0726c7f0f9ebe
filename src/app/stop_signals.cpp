#include "app/stop_signals.hpp"

#include <boost/asio/post.hpp>

#include <csignal>
#include <cstdlib>

#include "common/logging.hpp"

namespace davrel::app {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

const char* signal_name(int signo) { return signo == SIGINT ? "SIGINT" : signo == SIGTERM ? "SIGTERM" : "a signal"; }

[[noreturn]] void exit_now() {
  logging::flush();
  std::_Exit(StopSignals::kForcedExitStatus);
}

}  // namespace

StopSignals::StopSignals(std::shared_ptr<Stopper> stopper, std::chrono::seconds grace)
    : stopper_(std::move(stopper)), grace_(grace), signals_(context_, SIGINT, SIGTERM), deadline_(context_) {
  wait_first();
  thread_ = std::thread([this] { context_.run(); });
}

StopSignals::~StopSignals() {
  asio::post(context_, [this] {
    error_code ec;
    signals_.clear(ec);
    signals_.cancel(ec);
    deadline_.cancel();
  });
  thread_.join();
}

void StopSignals::wait_first() {
  signals_.async_wait([this](const error_code& ec, int signo) {
    if (ec) return;
    logging::get("davrel_server")
        ->info("Received {}: stopping; requests in flight have {} s to finish (a second signal exits at once)",
               signal_name(signo), grace_.count());
    stopper_->stop();
    deadline_.expires_after(grace_);
    deadline_.async_wait([this](const error_code& ec) {
      if (ec) return;
      logging::get("davrel_server")
          ->error("The {} s grace period is over before the stop finished ({} connections or tasks still open); "
                 "exiting now",
                  grace_.count(), stopper_->active());
      exit_now();
    });
    wait_second();
  });
}

void StopSignals::wait_second() {
  signals_.async_wait([](const error_code& ec, int signo) {
    if (ec) return;
    logging::get("davrel_server")->error("Received {} again: exiting now", signal_name(signo));
    exit_now();
  });
}

}  // namespace davrel::app
