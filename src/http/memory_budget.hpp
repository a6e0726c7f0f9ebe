#pragma once
// One budget, shared by every connection of a server, for the memory that
// clients decide how long the server holds: request bodies being read,
// answers built and not yet taken by the client, and the share a handler of
// a route known for large answers takes before it builds one.
//
// It costs nothing while there is room. Charging is one atomic add; nothing
// waits and no lock is taken on any read or write; a handler whose answers
// have been small takes no share at all, whatever it waits on.
//
// Under pressure (someone waits for room, or more is held than the limit):
//  - requests that need room wait in one line, first come first served;
//    nobody passes a waiter;
//  - a monitor thread asks each connection that holds bytes, or was
//    charged since its last look, how much its client took, as the kernel
//    sees it (the socket's unsent bytes), and closes the stale ones,
//    largest holders first, until the waiters fit. Stale: the client took
//    its answers (or sent its body) at less than a minimum rate over a
//    window. A connection whose handler runs, or whose request waits on
//    the server, is never stale; an admitted request restarts its clock.
//    One whose client took its answers at the rate counts against a bound
//    larger than the limit (its bytes are on their way out).
//  - once the pressure is gone, memory freed by the allocator is handed
//    back to the system, so that an attack leaves no resident memory behind.
//
// Thread-safe: connections on every worker share one budget; an account's
// own calls come from its connection's executor.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace davrel::http {

struct MemoryBudgetOptions {
  // The bytes held across every connection.
  std::size_t limit = 128 * 1024 * 1024;
  // Answers up to this size are built without a share of the budget (their
  // bytes count once they exist): a route whose answers lately were no
  // larger runs its handlers freely.
  std::size_t answer_estimate = 256 * 1024;
  // What a handler of a route that may answer a list of any length takes
  // before it runs while that route has built no answer lately, so that a
  // burst of requests for pages of unknown size cannot build them all at
  // once. Once it has, the route's largest recent answer is its share.
  std::size_t list_answer_estimate = 64 * 1024 * 1024;
  // The window over which a client must take (or send) at least
  // `min_drain_rate` bytes a second of what it holds, under pressure.
  std::chrono::milliseconds shed_after{2000};
  std::size_t min_drain_rate = 16 * 1024;
  // How often the monitor looks; 0 picks shed_after / 4 (10 to 250 ms).
  std::chrono::milliseconds tick{0};
  // Posts a job to every thread that builds answers, saying how many got
  // it (IoPool::poster): once a pressure is over, each hands back what its
  // own allocator heap keeps free (see hand_back_freed_memory).
  std::function<std::size_t(std::function<void()>)> on_each_worker;
  // Tests drive the monitor by hand (tick()) with a clock of their own.
  bool start_monitor = true;
  std::function<std::chrono::steady_clock::time_point()> now;
};

class MemoryBudget : public std::enable_shared_from_this<MemoryBudget> {
 public:
  using Clock = std::chrono::steady_clock;

  // The connection an account belongs to, as the budget needs it.
  class Peer {
   public:
    virtual ~Peer() = default;
    // Closes the connection to make room (posted to its executor).
    virtual void close_now() = 0;
    // Bytes the kernel still holds unsent or unacknowledged for the
    // connection; none once its socket is gone. On its executor.
    virtual std::optional<std::size_t> unsent() const = 0;
    // Where the two calls above run. Called from the monitor's thread.
    virtual boost::asio::any_io_executor executor() = 0;
  };

  // What one connection holds. Dropping it gives everything back.
  class Account {
   public:
    ~Account();
    Account(const Account&) = delete;
    Account& operator=(const Account&) = delete;

    // Bytes that exist already (a built answer): always counted.
    void add(std::size_t n);
    void release(std::size_t n);
    // Bytes handed to the kernel, and bytes of a body received: with the
    // socket's unsent count they tell how much the client took.
    void wrote(std::size_t n) { sent_ += n; }
    void received(std::size_t n) { received_ += n; }
    // While busy, the connection waits on the server (its handler runs, or
    // its request waits for room), not on its client: it is never stale.
    // Becoming idle again restarts its clock.
    void busy_begin() { busy_.fetch_add(1, std::memory_order_relaxed); }
    void busy_end();
    // An admitted request: the connection's clock starts again.
    void restart();
    // Its client took its answers at the minimum rate or better when last
    // seen (its executor only).
    bool draining() const { return draining_; }
    // Closed to make room; its connection is ending.
    bool shed() const { return shed_.load(std::memory_order_acquire); }
    std::size_t held() const { return held_.load(std::memory_order_relaxed); }
    MemoryBudget& budget() { return *budget_; }

    // Samples what the client took since the last sample (on the
    // connection's executor; the monitor posts it there).
    void sample();

   private:
    struct Key {};  // only the budget opens accounts

   public:
    Account(Key, std::shared_ptr<MemoryBudget> budget, std::weak_ptr<Peer> peer);

   private:
    void set_draining(bool on);
    // Brings what it counts among the draining bytes in line with what it
    // holds now (charges granted on other threads add to what it holds).
    void sync_draining();
    friend class MemoryBudget;

    // Every idle keep-alive connection has one, so it is kept small: one
    // allocation with its count, no executor of its own (its peer's).
    std::shared_ptr<MemoryBudget> budget_;
    std::weak_ptr<Peer> peer_;
    // The connection's own (its executor only). Bytes written to the kernel,
    // less what it still holds unsent, are what the client took; with the
    // bytes received, what moved between the client and the server.
    std::size_t sent_ = 0;
    std::size_t received_ = 0;
    std::size_t credited_ = 0;       // bytes moved at the last progress mark (or rebase)
    std::size_t credited_out_ = 0;   // of which the client took
    std::int64_t credited_at_ = 0;   // clock ticks of that mark
    std::size_t counted_draining_ = 0;  // its part of the budget's draining bytes
    // Read by the monitor.
    std::atomic<std::size_t> held_{0};
    std::atomic<std::int64_t> last_progress_;  // clock ticks
    std::atomic<int> busy_{0};
    std::atomic<bool> shed_{false};
    std::atomic<bool> charged_{false};  // charged since the monitor's last look
    bool rebase_ = true;     // the next sample sets the mark without counting (its executor only)
    bool draining_ = false;  // its client took its bytes at the rate lately (its executor only)
  };

  static std::shared_ptr<MemoryBudget> create(MemoryBudgetOptions options);
  ~MemoryBudget();

  // `peer` is asked, on its executor, what the kernel holds unsent, and
  // closed there when the connection is shed. An account without one
  // (expired) is never sampled nor closed.
  std::shared_ptr<Account> open(std::weak_ptr<Peer> peer = {});

  // Charges n bytes to the account when they fit now and nobody waits.
  bool try_charge(Account& account, std::size_t n);
  // Charges n bytes to the account, waiting in line until they fit. False
  // when the deadline passed first or the account was shed meanwhile (then
  // nothing is charged). Must be awaited on the account's executor.
  // `busy`: the connection can do nothing else meanwhile (it reads no more),
  // so it counts as waiting on the server, not on its client.
  boost::asio::awaitable<bool> charge(std::shared_ptr<Account> account, std::size_t n, Clock::time_point deadline,
                                      bool busy);

  // One look of the monitor: under pressure, closes stale connections and
  // asks the others for fresh samples; afterwards hands freed memory back.
  void tick();

  // What a handler takes before it builds an answer whose route built at
  // most `learned` bytes lately (none: nothing built lately, so unknown).
  std::size_t answer_share(std::optional<std::size_t> learned) const {
    if (!learned) return options_.list_answer_estimate;
    return *learned <= options_.answer_estimate ? 0 : *learned;
  }

  std::size_t used() const { return used_.load(std::memory_order_relaxed); }
  std::size_t limit() const { return options_.limit; }
  const MemoryBudgetOptions& options() const { return options_; }
  bool has_waiters() const { return waiting_.load(std::memory_order_relaxed) != 0; }
  // Held by connections whose clients were seen taking their bytes at the
  // minimum rate or better (as of their last sample under pressure).
  std::size_t draining() const { return draining_.load(std::memory_order_relaxed); }
  // Someone waits for room, or more is held than the limits allow.
  bool under_pressure() const { return has_waiters() || over_by(used()) > 0; }
  // Bytes held by draining connections may reach this many times the
  // limit: honest clients with large answers in flight are not held back
  // by the bound meant for those that take nothing, and all of it is still
  // bounded.
  static constexpr std::size_t kDrainingFactor = 4;
  std::size_t waiting() const { return waiting_.load(std::memory_order_relaxed); }
  // Connections closed to make room since the server started.
  std::size_t shed_count() const { return shed_count_.load(std::memory_order_relaxed); }
  std::size_t trim_count() const { return trim_count_.load(std::memory_order_relaxed); }
  Clock::time_point now() const { return options_.now ? options_.now() : Clock::now(); }

 private:
  struct Waiter;
  explicit MemoryBudget(MemoryBudgetOptions options);

  // Held by connections not known to drain, and over what the limits allow.
  std::size_t stuck(std::size_t used) const { return used - std::min(used, draining()); }
  std::size_t over_by(std::size_t used) const {
    const auto s = stuck(used);
    const auto hard = options_.limit * kDrainingFactor;
    return std::max(s > options_.limit ? s - options_.limit : 0, used > hard ? used - hard : 0);
  }
  bool fits(std::size_t used, std::size_t n) const {
    return used == 0 || (stuck(used) + n <= options_.limit && used + n <= options_.limit * kDrainingFactor);
  }
  void grant_locked();
  void wake(const std::shared_ptr<Waiter>& w);
  void monitor_loop();

  MemoryBudgetOptions options_;
  std::atomic<std::size_t> used_{0};
  std::atomic<std::size_t> draining_{0};
  std::atomic<std::size_t> waiting_{0};  // waiters in line (read without the lock)
  std::atomic<std::size_t> shed_count_{0};
  std::atomic<std::size_t> trim_count_{0};

  std::mutex mutex_;  // the line
  std::deque<std::shared_ptr<Waiter>> waiters_;

  std::mutex accounts_mutex_;  // taken when a connection opens or ends, and by the monitor
  std::vector<std::pair<Account*, std::weak_ptr<Account>>> accounts_;

  // The monitor's own state (its thread, or the test calling tick()).
  std::optional<Clock::time_point> pressure_since_;
  std::size_t peak_since_trim_ = 0;
  Clock::time_point last_trim_{};
  bool pressed_since_trim_ = false;
  bool shed_since_trim_ = false;

  std::mutex monitor_mutex_;
  std::condition_variable monitor_cv_;
  bool stopping_ = false;
  std::thread monitor_;
};

// Sets the allocator up for a server whose memory a budget bounds (call
// once, early). glibc's default hands large blocks back as soon as they are
// freed, and adjusts itself as answers come and go: a few-megabyte answer
// is then often mapped, faulted in page by page and unmapped again, or the
// top of a heap it used given back and faulted in again by the next one
// (hundreds of page faults a request). Instead, blocks up to 32 MiB
// (glibc's largest setting) come from the heaps, and free() hands memory
// back only past 32 MiB free at a heap's top; the budget's monitor hands
// the rest back once a pressure is over.
void keep_freed_memory_for_reuse();

// Hands what the allocator keeps free back to the system, the top of each
// worker's heap included. malloc_trim does not trim the top of a thread
// arena's heap: only a free() in that arena does, on that thread, and only
// past the trim threshold that keep_freed_memory_for_reuse raised. So, for a
// moment, the threshold goes back to glibc's default while each worker frees
// one block of its own (`on_each_worker` posts the job to each); then
// malloc_trim gives back the rest. Waits up to `wait` for the workers (a
// busy one is left as it is). From a thread that is not one of them.
void hand_back_freed_memory(const std::function<std::size_t(std::function<void()>)>& on_each_worker,
                            std::chrono::milliseconds wait = std::chrono::seconds(1));

}  // namespace davrel::http
