#pragma once
// How fast a connection's client takes the answer bytes it is owed, judged
// by the connection itself on its own timer: while it owes its client
// bytes, the client must take at least `min_rate` bytes a second over each
// whole window, or the connection is closed. Only answer bytes the client
// took count (what was handed to the kernel less what the kernel still
// holds), so control frames, new requests and the bytes of small answers
// sent meanwhile do not keep a stalled answer alive. A connection that owes
// nothing is never judged; owing again starts a new window.
#include <algorithm>
#include <chrono>
#include <cstddef>

namespace davrel::http {

struct PaceOptions {
  std::chrono::milliseconds window{std::chrono::seconds(20)};
  std::size_t min_rate = 1024;  // bytes a second
};

class Pace {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Pace(PaceOptions o = {}) : o_(o) {}

  bool owing() const { return owing_; }
  // From now on the connection owes its client bytes; `taken` is what the
  // client had taken until now.
  void owe(Clock::time_point now, std::size_t taken) {
    if (owing_) return;
    owing_ = true;
    mark_at_ = now;
    mark_taken_ = taken;
  }
  void settle() { owing_ = false; }

  // A look: false when, owing for a whole window, the client took less than
  // the minimum rate over it.
  bool look(Clock::time_point now, std::size_t taken) {
    if (!owing_ || now - mark_at_ < o_.window) return true;
    const auto need = static_cast<double>(o_.min_rate) * std::chrono::duration<double>(now - mark_at_).count();
    if (static_cast<double>(taken - std::min(taken, mark_taken_)) < need) return false;
    mark_at_ = now;
    mark_taken_ = taken;
    return true;
  }

  const PaceOptions& options() const { return o_; }

 private:
  PaceOptions o_;
  bool owing_ = false;
  Clock::time_point mark_at_{};
  std::size_t mark_taken_ = 0;
};

}  // namespace davrel::http
