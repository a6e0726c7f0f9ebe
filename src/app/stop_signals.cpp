#include "app/stop_signals.hpp"

#include <boost/asio/post.hpp>

#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "common/logging.hpp"

namespace davrel::app {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

const char* signal_name(int signo) { return signo == SIGINT ? "SIGINT" : signo == SIGTERM ? "SIGTERM" : "a signal"; }

// Writes to standard error, waiting at most `patience` in all for room: it
// may be the same pipe as a stalled standard output.
void write_stderr(std::string_view text, std::chrono::milliseconds patience) {
  const auto end = std::chrono::steady_clock::now() + patience;
  while (!text.empty()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd p{STDERR_FILENO, POLLOUT, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || (p.revents & POLLOUT) == 0) return;
    const auto n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The line as the log writes its lines: UTC time, level, target, text.
std::string error_line(std::string_view text) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  std::tm utc{};
  ::gmtime_r(&now.tv_sec, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
  return fmt::format("{}.{:06}Z error davrel_server: {}\n", stamp, now.tv_nsec / 1000, text);
}

// Ends the process without the asynchronous logger: with standard output
// stalled, its queue is full and every log call waits, so the reason is
// written straight to standard error. Lines already queued get a moment to
// go out first, on a thread of their own, since that flush waits on the
// same stalled output.
[[noreturn]] void exit_now(std::string_view why) {
  auto flushed = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread([flushed] {
      logging::flush();
      flushed->store(true);
    }).detach();
  } catch (const std::system_error&) {
    flushed->store(true);  // no thread to spare: the line alone
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  while (!flushed->load() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  write_stderr(error_line(why), std::chrono::milliseconds(200));
  std::_Exit(StopSignals::kForcedExitStatus);
}

}  // namespace

StopSignals::StopSignals(std::shared_ptr<Stopper> stopper, std::chrono::seconds grace)
    : stopper_(std::move(stopper)), grace_(grace), signals_(context_, SIGINT, SIGTERM), deadline_(context_) {
  wait_first();
  for (auto& t : threads_) t = std::thread([this] { context_.run(); });
}

StopSignals::~StopSignals() {
  asio::post(context_, [this] {
    std::lock_guard lock(mu_);
    closing_ = true;
    error_code ec;
    signals_.clear(ec);
    signals_.cancel(ec);
    deadline_.cancel();
  });
  for (auto& t : threads_) t.join();
}

void StopSignals::wait_first() {
  signals_.async_wait([this](const error_code& ec, int signo) {
    if (ec) return;
    {
      // The way out is armed before anything is logged: a log call may wait
      // for ever on a stalled output, and the other thread then still hears
      // the second signal and the end of the grace period.
      std::lock_guard lock(mu_);
      if (closing_) return;
      deadline_.expires_after(grace_);
      deadline_.async_wait([this](const error_code& ec) {
        if (ec) return;
        exit_now(fmt::format(
            "The {} s grace period is over before the stop finished ({} connections or tasks still open); exiting now",
            grace_.count(), stopper_->active()));
      });
      wait_second();
    }
    logging::get("davrel_server")
        ->info("Received {}: stopping; requests in flight have {} s to finish (a second signal exits at once)",
               signal_name(signo), grace_.count());
    stopper_->stop();
  });
}

void StopSignals::wait_second() {
  signals_.async_wait([](const error_code& ec, int signo) {
    if (ec) return;
    exit_now(fmt::format("Received {} again: exiting now", signal_name(signo)));
  });
}

}  // namespace davrel::app
