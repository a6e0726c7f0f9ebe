#pragma once
// SIGTERM and SIGINT, as systemd, container runtimes and a terminal send
// them. The first begins the server's stop (logged) and starts the grace
// period; a second signal, or the end of the grace period, ends the process
// at once with status 1 and a line written straight to standard error, not
// through the logger, whose writer may be stuck on a stalled standard
// output. They are taken on two threads of their own, so they are heard
// while every I/O thread is busy, during the teardown after the stop, and
// while the first signal's log line waits for the logger.
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "common/stop.hpp"

namespace davrel::app {

class StopSignals {
 public:
  // Exit status of a stop that did not end within the grace period, or was
  // cut short by a second signal.
  static constexpr int kForcedExitStatus = 1;

  StopSignals(std::shared_ptr<Stopper> stopper, std::chrono::seconds grace);
  // Stops listening (the signals' default action returns) and joins the
  // thread; the grace period no longer applies.
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  void wait_first();
  void wait_second();

  std::shared_ptr<Stopper> stopper_;
  std::chrono::seconds grace_;
  boost::asio::io_context context_{2};
  boost::asio::signal_set signals_;
  boost::asio::steady_timer deadline_;
  // Guards signals_ and deadline_ between the first signal's handler and
  // the destructor, which may run on the two threads at once.
  std::mutex mu_;
  bool closing_ = false;
  std::thread threads_[2];
};

}  // namespace davrel::app
