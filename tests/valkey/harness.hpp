#pragma once
// Shared pieces of the Valkey client tests: a multi-threaded runtime, the
// shared test server's URL, and a private redis-server that a test may kill
// and restart without touching the shared one.
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <type_traits>
#include <string>
#include <thread>
#include <vector>

#include "support/run.hpp"
#include "valkey/connection.hpp"
#include "valkey/url.hpp"

// ASSERT_* for coroutine bodies, which must co_return.
#define CO_ASSERT_TRUE(cond)                          \
  if (!(cond)) {                                      \
    ADD_FAILURE() << "Assertion failed: " << #cond;   \
    co_return;                                        \
  } else                                              \
    (void)0
#define CO_ASSERT_FALSE(cond) CO_ASSERT_TRUE(!(cond))

namespace davrel::valkey::testing {

namespace asio = boost::asio;

class Runtime {
 public:
  explicit Runtime(int threads = 4) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Runtime() {
    // Every Connection is gone by now; its background work winds down and
    // run() returns once nothing is left.
    guard_.reset();
    for (auto& t : threads_) t.join();
  }
  asio::any_io_executor executor() { return io_.get_executor(); }
  asio::io_context& io() { return io_; }

  // Runs a task on the pool: its result later, or now.
  template <class T>
  std::future<T> spawn(asio::awaitable<T> task) {
    return test::spawn(io_, std::move(task));
  }
  template <class T>
  T run(asio::awaitable<T> task) {
    return test::run(io_, std::move(task));
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
};

// The shared test server (DAVREL_TEST_VALKEY_URL); throws with a clear
// message when it is not set, which fails the test.
Url shared_server_url();

// A unique key prefix per call, so parallel runs on the shared server never
// meet.
std::string unique_prefix();

// A throw-away redis-server on a free loopback port, owned by the test.
class PrivateRedis {
 public:
  // Port 0: a free one.
  explicit PrivateRedis(std::vector<std::string> extra_args = {}, std::uint16_t port = 0);
  ~PrivateRedis();
  PrivateRedis(const PrivateRedis&) = delete;
  PrivateRedis& operator=(const PrivateRedis&) = delete;

  void start();  // on the same port as before
  void kill();   // SIGKILL, then reaped
  // SIGSTOP / SIGCONT: a server that keeps its connections but answers
  // nothing, as behind a partition without resets.
  void pause();
  void resume();
  std::uint16_t port() const { return port_; }
  std::string url(std::string_view userinfo = {}) const;

 private:
  std::vector<std::string> args_;
  std::uint16_t port_ = 0;
  int pid_ = -1;
};

// A loopback port with no listener (connecting is refused).
std::uint16_t unused_port();

// A loopback port held bound (not listening) while the object lives: a
// connection to it is refused, and no other process can take it meanwhile.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

Connection must_connect(Runtime& rt, const Url& url, Options options = {});

}  // namespace davrel::valkey::testing
