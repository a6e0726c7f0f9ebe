#pragma once
// The largest answer a route built lately: what the next handler of the
// route should expect to build, so that the server's memory budget can
// hold room for it before any of it exists. Answers of one route differ by
// their parameters, so the largest is kept, not an average; it is forgotten
// between one and two windows after the route last built one that large.
// Lock-free: every worker's handlers of the route share one.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace davrel::web {

class AnswerSizes {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kWindow = std::chrono::seconds(30);

  // None when the route built no answer in the last two windows.
  std::optional<std::size_t> estimate(Clock::time_point now = Clock::now()) const {
    const auto age = now - Clock::time_point(Clock::duration(epoch_.load(std::memory_order_relaxed)));
    // Sizes are stored plus one: zero is "none seen".
    const auto cur = current_.load(std::memory_order_relaxed);
    const auto prev = previous_.load(std::memory_order_relaxed);
    std::size_t best = 0;
    if (age < 2 * kWindow) best = cur;
    if (age < kWindow) best = std::max(best, prev);
    if (best == 0) return std::nullopt;
    return best - 1;
  }

  void observe(std::size_t bytes, Clock::time_point now = Clock::now()) {
    auto epoch = epoch_.load(std::memory_order_relaxed);
    const auto age = now - Clock::time_point(Clock::duration(epoch));
    if (age >= kWindow && epoch_.compare_exchange_strong(epoch, now.time_since_epoch().count())) {
      // A new window: the current one becomes the previous (or, after two
      // quiet windows, nothing).
      previous_.store(age < 2 * kWindow ? current_.load(std::memory_order_relaxed) : 0, std::memory_order_relaxed);
      current_.store(0, std::memory_order_relaxed);
    }
    const std::size_t v = bytes + 1;
    auto cur = current_.load(std::memory_order_relaxed);
    while (cur < v && !current_.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
    }
  }

 private:
  std::atomic<std::int64_t> epoch_{Clock::now().time_since_epoch().count()};
  std::atomic<std::size_t> current_{0};
  std::atomic<std::size_t> previous_{0};
};

}  // namespace davrel::web
