#pragma once
// Runs a test body in a child process whose host-name look-ups are slow, for
// real: the child has a mount namespace of its own, in which
// /etc/resolv.conf names a small DNS server that the child runs on a
// loopback address. It answers each query `delay` late: the IPv4 address of
// a name it knows (`delays` may give a name a delay of its own), "no such
// name" for any other. getaddrinfo waits for it
// exactly as for a stalled name server, without leaving the machine.
//
//   auto out = test::with_slow_dns({{{"slow.test", "127.0.0.1"}}, 800ms}, [] {
//     ... look up or connect to "slow.test" ...
//     return std::string();  // empty: passed; otherwise what went wrong
//   });
//   if (!out.ran) GTEST_SKIP() << out.text;
//   EXPECT_EQ(out.text, "");
//
// The body runs in the child: it reports through its return value (or an
// exception's text), not through gtest assertions. Names must not be in
// /etc/hosts (which is read first); names under .test are not.
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>

namespace davrel::test {

struct SlowDns {
  std::map<std::string, std::string> names;  // name -> IPv4 address
  std::chrono::milliseconds delay{0};
  std::map<std::string, std::chrono::milliseconds> delays = {};  // names answered after a delay of their own
};

struct ChildOutcome {
  // False when the machine gives no private mount namespace or no DNS port
  // (no privilege, a container's seccomp filter): `text` says why, and the
  // body did not run.
  bool ran = false;
  std::string text;  // the body's failure text; empty when it passed
};

// The child is killed, and the outcome is a failure, after `limit`.
ChildOutcome with_slow_dns(const SlowDns& dns, const std::function<std::string()>& body,
                           std::chrono::milliseconds limit = std::chrono::seconds(60));

// An io_context served by one thread -- an I/O thread as the server has
// them -- with a timer ticking on it every 10 ms that records how late the
// thread got to it: how long anything else held the thread at most.
class WatchedIoThread {
 public:
  WatchedIoThread();
  ~WatchedIoThread();  // stops the context and joins the thread
  boost::asio::io_context& io() { return io_; }
  std::chrono::milliseconds worst_delay() const { return std::chrono::milliseconds(worst_ms_.load()); }

 private:
  void tick();
  boost::asio::io_context io_{1};
  boost::asio::steady_timer timer_{io_};
  std::chrono::steady_clock::time_point due_;
  std::atomic<long> worst_ms_{0};
  std::thread thread_;
};

// What went wrong with the timing of a call that took `took` on `io`:
// empty when it took between `at_least` and `at_most` and nothing held the
// I/O thread for over 400 ms; otherwise the faults, each ending in "; ".
std::string timing_faults(std::chrono::steady_clock::duration took, std::chrono::milliseconds at_least,
                          std::chrono::milliseconds at_most, const WatchedIoThread& io);

}  // namespace davrel::test
