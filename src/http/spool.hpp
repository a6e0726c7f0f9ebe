#pragma once
// Where the part of an answer its client does not take promptly waits, on
// disk instead of in memory: each such part goes to a file of its own in
// one directory, unlinked from the start (O_TMPFILE, or unlinked at once
// where that is not supported), so the file goes when its connection closes
// it and a crash leaves none behind.
//
// The spool is bounded. When an answer does not fit, the connections whose
// spooled answers would take longest to finish at their clients' recent
// rates are closed until it fits, and with it every other answer waiting
// for room (for all of them at once, not one after another). A connection
// is judged only once it has been spooling for a while (`young`: its rate
// is not known before), and one whose client takes `protected_rate` or
// more is never closed. Until their files are gone, the bytes of
// connections being closed still count; the answer waiting for room tries
// again shortly, for at most `room_wait()`.
//
// Thread-safe: connections on every worker share one spool.
#include "common/result.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace davrel::http {

// Writes every byte to a file (false with errno set when it cannot).
bool write_all(int fd, std::string_view bytes);

struct SpoolOptions {
  // The directory the files go in; it must exist and be writable.
  std::string dir;
  // Bytes of every spooled answer together.
  std::size_t limit = std::size_t{1} << 30;
  // Files of every spooled answer together, each an open descriptor.
  std::size_t max_files = 4096;
  // A client that takes this many bytes a second or more is never closed
  // to make room (a reader taking 100 KiB/s is protected with room for the
  // jitter of the measure).
  std::size_t protected_rate = 90 * 1024;
  // How long a connection spools before its rate may be held against it.
  // Short, because an answer waiting for room holds its build's units, and
  // so the line of builds, until old enough connections can be closed. A
  // short measure is still fair: a rate is counted with two of the
  // connection's segments more than were seen (Watchdog::rate_since), which
  // over a short time is a high rate, except for clients with small windows
  // that take little anyway.
  std::chrono::milliseconds young{300};
  // The clock by which connections age and waiting answers' asks expire
  // (a test's own clock: a test paused longer than an ask lives must not
  // see it expire).
  std::chrono::steady_clock::time_point (*now)() = &std::chrono::steady_clock::now;
};

class Spool : public std::enable_shared_from_this<Spool> {
 public:
  using Clock = std::chrono::steady_clock;

  // A connection with answers in the spool, as the spool judges it.
  class Tenant {
   public:
    // Its client's recent rate, in bytes a second (the connection's own
    // timer reports it).
    void report_rate(std::size_t rate) { rate_.store(rate, std::memory_order_relaxed); }
    // Bytes sent from its files.
    void sent(std::size_t n) { sent_.fetch_add(n, std::memory_order_relaxed); }
    bool closing() const { return closing_.load(std::memory_order_relaxed); }
    // Some of what it spooled is not sent yet.
    bool owes() const { return sent_.load(std::memory_order_relaxed) < stored_.load(std::memory_order_relaxed); }

    explicit Tenant(std::function<void()> close) : close_(std::move(close)) {}

   private:
    friend class Spool;
    std::function<void()> close_;  // posts the close to its connection
    std::atomic<std::size_t> stored_{0};
    std::atomic<std::size_t> sent_{0};
    // None told yet: never judged (its connection's first look may come
    // after it stops being young).
    std::atomic<std::size_t> rate_{std::numeric_limits<std::size_t>::max()};
    std::atomic<std::int64_t> since_{0};  // clock ticks of its first file
    std::atomic<bool> closing_{false};
  };

  // One spooled part of an answer. Closing it gives its bytes back.
  class File {
   public:
    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    int fd() const { return fd_; }
    std::size_t size() const { return size_; }

   private:
    friend class Spool;
    File(std::shared_ptr<Spool> spool, std::shared_ptr<Tenant> tenant, int fd, std::size_t size)
        : spool_(std::move(spool)), tenant_(std::move(tenant)), fd_(fd), size_(size) {}
    std::shared_ptr<Spool> spool_;
    std::shared_ptr<Tenant> tenant_;
    int fd_;
    std::size_t size_;
  };

  // The directory is checked by writing a file there; the error says why
  // it cannot be used.
  static Result<std::shared_ptr<Spool>, std::string> open(SpoolOptions options);

  // `close` closes the tenant's connection; it is called from any thread,
  // so it posts to the connection's executor.
  std::shared_ptr<Tenant> tenant(std::function<void()> close);

  enum class Refusal {
    wait,    // room is being made, or everyone is too young or too fast to close: try again shortly
    failed,  // the file could not be written (it is not spooled)
  };
  // Writes `bytes` to a new file of the tenant when they fit, closing the
  // slowest tenants to finish when they do not. The write is the caller's
  // (an I/O thread): it goes into the page cache, a copy as long as one of
  // the answer's own, and the spool's bound keeps the dirty pages far below
  // what would make the kernel throttle writers.
  Result<std::unique_ptr<File>, Refusal> store(const std::shared_ptr<Tenant>& tenant, std::string_view bytes);
  // The same for `n` bytes that `write` puts in the file (an answer written
  // as it goes): called once there is room; false when it could not.
  Result<std::unique_ptr<File>, Refusal> store(const std::shared_ptr<Tenant>& tenant, std::size_t n,
                                               const std::function<bool(int fd)>& write);

  std::size_t used() const;
  std::size_t limit() const { return options_.limit; }
  const SpoolOptions& options() const { return options_; }
  // How long an answer waits for room at most: the connections spooling
  // when its wait began become old enough to be judged, and those closed
  // then have time to end.
  std::chrono::milliseconds room_wait() const { return 2 * options_.young; }
  // How often an answer waiting for room asks again. One that has not asked
  // for four of these has stopped waiting.
  static constexpr std::chrono::milliseconds kRetry{25};
  std::size_t closed_count() const { return closed_.load(std::memory_order_relaxed); }

  // The choice, apart (tests): of these tenants, which to close to free
  // `need` bytes, slowest to finish first. Only those not closing already,
  // not young and slower than the protected rate may be closed; fewer than
  // needed (or none) when there are not enough of them.
  struct Candidate {
    std::size_t stored = 0;     // bytes in its files
    std::size_t remaining = 0;  // of which still to send
    std::size_t rate = 0;       // bytes a second lately
    Clock::duration age{};      // since its first file
    bool closing = false;
  };
  static std::vector<std::size_t> choose(const std::vector<Candidate>& candidates, std::size_t need,
                                         const SpoolOptions& options);

 private:
  explicit Spool(SpoolOptions options) : options_(std::move(options)) {}
  // An unlinked file in the directory; -1 with errno set when none.
  int create_file() const;
  void give_back(Tenant& tenant, std::size_t n);
  // What the answers waiting for room ask, `tenant`'s `n` now among them
  // (0: it stopped waiting); the bytes of them all.
  std::size_t ask_locked(const std::shared_ptr<Tenant>& tenant, std::size_t n, Clock::time_point now);

  SpoolOptions options_;
  mutable std::mutex mutex_;
  std::size_t used_ = 0;
  std::vector<std::weak_ptr<Tenant>> tenants_;
  struct Ask {
    std::weak_ptr<Tenant> tenant;
    std::size_t n;
    Clock::time_point at;
  };
  std::vector<Ask> asking_;
  std::atomic<std::size_t> closed_{0};
};

}  // namespace davrel::http
