#pragma once
// SIGTERM and SIGINT, as systemd, container runtimes and a terminal send
// them. The first begins the server's stop (logged) and starts the grace
// period; a second signal, or the end of the grace period, ends the process
// at once with a log line and status 1. They are taken on a thread of their
// own, so they are heard while every I/O thread is busy and during the
// teardown after the stop.
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>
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
  boost::asio::io_context context_{1};
  boost::asio::signal_set signals_;
  boost::asio::steady_timer deadline_;
  std::thread thread_;
};

}  // namespace davrel::app
