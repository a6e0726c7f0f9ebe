#pragma once
// The long answers arriving on a pool's connections, and a bound on the
// bytes of them read at once.
//
// libpq keeps an answer's rows in memory until the last has arrived, so
// twenty connections each reading a list of tens of megabytes hold twenty
// such lists before any caller has seen a row. The connections report each
// long answer's bytes as they arrive; while those of every answer arriving
// pass the limit, an answer stops reading (its rows wait in the server's
// and the kernel's buffers) until others are whole. The oldest answer never
// stops, so one always finishes and none waits for ever: at most the limit
// and the oldest answer are held at once.
//
// What the rows become (the callers' records, until they are sent) may be
// bounded elsewhere. While that bound is passed (`over`), every answer
// stops, the oldest too: each one that ended would add to it, and it goes
// down without them (as what was built is sent or put aside). That is
// looked at again every 100 ms while an answer waits.
//
// Thread-safe: connections on every worker share one. A wait resumes on
// the executor it was awaited on.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace davrel::pg {

class Arrivals : public std::enable_shared_from_this<Arrivals> {
 public:
  using Clock = std::chrono::steady_clock;

  // One long answer, from its first report until it is whole or abandoned.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& o) noexcept : owner_(std::move(o.owner_)), seq_(o.seq_) {}
    Ticket& operator=(Ticket&&) = delete;
    Ticket(const Ticket&) = delete;
    ~Ticket() { end(); }
    // The answer is whole (or abandoned): its bytes no longer count.
    void end();

   private:
    friend class Arrivals;
    std::shared_ptr<Arrivals> owner_;
    std::uint64_t seq_ = 0;
  };

  static std::shared_ptr<Arrivals> create(std::size_t limit, std::function<bool()> over = {});

  // The answer's bytes so far (the first report starts it). True when it
  // may read on.
  bool report(Ticket& t, std::size_t bytes);
  // Waits until the answer may read on: false at `deadline`, or when the
  // wait is cancelled.
  boost::asio::awaitable<bool> wait(Ticket& t, Clock::time_point deadline);

  std::size_t bytes() const;
  // Waits begun since creation.
  std::size_t pauses() const;

 private:
  struct Waiter;
  Arrivals(std::size_t limit, std::function<bool()> over) : limit_(limit), over_(std::move(over)) {}
  bool may_locked(std::uint64_t seq) const {
    if (over_ && over_()) return false;
    return total_ <= limit_ || answers_.begin()->first == seq;
  }
  void end(std::uint64_t seq);

  const std::size_t limit_;
  const std::function<bool()> over_;
  mutable std::mutex mutex_;
  std::map<std::uint64_t, std::size_t> answers_;  // arriving, oldest first
  std::size_t total_ = 0;
  std::uint64_t next_ = 1;
  std::size_t pauses_ = 0;
  std::vector<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace davrel::pg
