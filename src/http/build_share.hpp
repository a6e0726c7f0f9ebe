#pragma once
#include "http/byte_semaphore.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace davrel::http {

// What a handler that may answer a list of any length takes of the count of
// answers being built before it starts, until its answer's real count
// replaces it: a 256th of the count, or twice the largest count an answer
// took in the last 5 s when that is more (up to the whole count). The least
// share can be small because a list that turns out large is stopped while
// its rows arrive (pg::Arrivals, wired at start-up).
// A build's rows and records exist before its size is known, both at once
// while the rows are decoded; while lists of tens of megabytes are being
// asked for, as many builds of that size must not start at once as of
// small ones. The window is short so that small lists get their full
// share back soon after large ones end; while large ones go on being built
// (or arriving, below), it keeps being renewed.
//
// At start, and once the largest recent answer is 5 s old, nothing is
// known of the sizes: a build takes at least a quarter of the count until
// four answers have been built, the four that could start on such shares.
// A small answer that ends first (a short page) does not let 256 builds
// start while the other three may be lists of tens of megabytes
// whose rows are still arriving.
//
// Long database answers also tell their size while their rows arrive
// (`grow`; the server's start-up wires the pool's growth watch here), so
// that builds which start later take their measure before the first of
// them ends.
class BuildShare {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kWindow = std::chrono::seconds(5);
  static constexpr int kKnownAfter = 4;

  std::size_t get(const ByteSemaphore& builds, Clock::time_point now = Clock::now()) const {
    const std::size_t quarter = builds.limit() / 4;
    if (expired(now.time_since_epoch().count())) return quarter;
    const std::size_t largest = std::min(largest_.load(std::memory_order_relaxed), builds.limit());
    const std::size_t least = known_.load(std::memory_order_relaxed) < kKnownAfter ? quarter : builds.limit() / 256;
    return std::max(least, largest);
  }
  // An answer of `bytes` was built.
  void note(std::size_t bytes, Clock::time_point now = Clock::now()) {
    const auto t = now.time_since_epoch().count();
    if (expired(t)) {
      known_.store(1, std::memory_order_relaxed);
      set(bytes, t);
      return;
    }
    if (known_.load(std::memory_order_relaxed) < kKnownAfter) known_.fetch_add(1, std::memory_order_relaxed);
    if (bytes >= largest_.load(std::memory_order_relaxed)) set(bytes, t);
  }
  // An answer being built has `bytes` so far: it raises the share, and
  // tells nothing of how many answers were built.
  void grow(std::size_t bytes, Clock::time_point now = Clock::now()) {
    const auto t = now.time_since_epoch().count();
    if (expired(t)) {
      known_.store(0, std::memory_order_relaxed);
      set(bytes, t);
    } else if (bytes >= largest_.load(std::memory_order_relaxed)) {
      set(bytes, t);
    }
  }

 private:
  bool expired(std::int64_t t) const { return t - at_.load(std::memory_order_relaxed) >= kWindow.count(); }
  void set(std::size_t bytes, std::int64_t t) {
    largest_.store(bytes, std::memory_order_relaxed);
    at_.store(t, std::memory_order_relaxed);
  }

  std::atomic<std::size_t> largest_{0};
  std::atomic<std::int64_t> at_{std::numeric_limits<std::int64_t>::min() / 2};
  std::atomic<int> known_{0};  // answers built since the window was last empty, up to kKnownAfter
};

}  // namespace davrel::http
