#pragma once
// Where the part of an answer its client does not take promptly waits, on
// disk instead of in memory: each such part goes to a file of its own in
// one directory, unlinked from the start (O_TMPFILE, or unlinked at once
// where that is not supported), so the file goes when its connection closes
// it and a crash leaves none behind. A file grows a piece at a time (an
// answer streamed as it is made), taking its room before each piece.
//
// The spool is bounded in bytes and in files (each holds a descriptor), in
// all and per connection. A piece that would take a file past what a
// connection may hold is refused at once, closing nobody; one past its
// connection's other files waits for them to go. When a piece does not fit
// in all (or the disk has no room for it before the bound: it is then full
// at its present size), the connections whose spooled answers would take
// longest to finish at their clients' recent rates are closed until it
// fits, and with it every other piece waiting for room (for all of them at
// once, not one after another). A connection is judged only once it has
// been spooling for a while (`young`: its rate is not known before; a
// connection that had nothing left in the spool starts anew), and one
// whose client takes `protected_rate` or more and would finish within
// `protected_finish` is never closed. Until their files are gone, the bytes
// of connections being closed still count; a piece waiting for room asks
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

// Takes room on disk for a file's first `n` bytes before they are written
// (fallocate), so that a full disk refuses a piece before any of it is in
// the file. 0, or -1 with errno set; a file system that cannot take room
// ahead is not refused (its writes find out).
int allocate_file(int fd, std::size_t n);

// Whether `dir` is on a file system held in memory (tmpfs, ramfs), where
// spooling would keep answers in memory after all.
bool in_memory_file_system(const std::string& dir);

struct SpoolOptions {
  // The directory the files go in; it must exist and be writable.
  std::string dir;
  // Bytes of every spooled answer together.
  std::size_t limit = std::size_t{1} << 30;
  // Bytes one connection may hold (never more than `limit`): an answer
  // larger than that is refused at once, and a connection's answer that
  // would take it past that waits for its own earlier files to go.
  std::size_t max_bytes_per_tenant = std::size_t{128} << 20;
  // Files of every spooled answer together, each an open descriptor:
  // reaching it is treated as the spool being full.
  std::size_t max_files = 4096;
  // Files one connection may hold at once; past it, as past its bytes.
  std::size_t max_files_per_tenant = 16;
  // A client that takes this many bytes a second or more, and would finish
  // what it has left in the spool within `protected_finish` at its rate,
  // is never closed to make room (a reader taking 100 KiB/s is protected
  // with room for the jitter of the measure). One that would take longer
  // is judged by its time to finish like any other: a fast enough reader
  // of a long answer must not hold its room for minutes while slower
  // readers of short ones are closed.
  std::size_t protected_rate = 90 * 1024;
  std::chrono::seconds protected_finish{120};
  // How long a connection spools before its rate may be held against it.
  // Short, because a piece waiting for room holds its answer's producer
  // until old enough connections can be closed. A short measure is still
  // fair: a rate is counted with two of the
  // connection's segments more than were seen (Watchdog::rate_since), which
  // over a short time is a high rate, except for clients with small windows
  // that take little anyway.
  std::chrono::milliseconds young{300};
  // The clock by which connections age and waiting answers' asks expire
  // (a test's own clock: a test paused longer than an ask lives must not
  // see it expire).
  std::chrono::steady_clock::time_point (*now)() = &std::chrono::steady_clock::now;
  // Takes room on disk for a new file (see allocate_file); a test's own
  // stands in for a full disk.
  int (*allocate)(int fd, std::size_t n) = &allocate_file;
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
    // Counts the times it began spooling with nothing left in the spool:
    // its connection measures its rate anew from each.
    std::uint64_t spell() const { return spell_.load(std::memory_order_relaxed); }

    explicit Tenant(std::function<void()> close) : close_(std::move(close)) {}

   private:
    friend class Spool;
    std::function<void()> close_;  // posts the close to its connection
    std::atomic<std::size_t> stored_{0};
    std::atomic<std::size_t> sent_{0};
    // None told yet: never judged (its connection's first look may come
    // after it stops being young).
    std::atomic<std::size_t> rate_{std::numeric_limits<std::size_t>::max()};
    std::atomic<std::int64_t> since_{0};  // clock ticks of its spell's first file
    std::atomic<std::uint64_t> spell_{0};
    std::size_t files_ = 0;  // under the spool's mutex
    std::atomic<bool> closing_{false};
  };

  enum class Refusal {
    wait,       // room is being made, or everyone is too young or too fast to close: try again shortly
    failed,     // the file could not be written (it is not spooled)
    too_large,  // more than one connection may hold: it never fits (nobody was closed for it)
  };

  // One spooled part of an answer. Closing it gives its bytes back.
  class File {
   public:
    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    int fd() const { return fd_; }
    std::size_t size() const { return size_; }
    // Bytes of it sent (told to its tenant too). Closing it gives back to
    // the tenant's counts its own bytes, sent and unsent, and no more.
    void sent(std::size_t n) {
      sent_ += n;
      tenant_->sent(n);
    }
    // Adds `bytes` at the end of a file opened with `open_growing`: their
    // room in the spool and on disk is taken before any is written, so a
    // refusal leaves the file as it was and a full disk never makes a short
    // one. After `wait`, room is being made for this piece, which may be
    // asked again shortly.
    Result<void, Refusal> append(std::string_view bytes);

   private:
    friend class Spool;
    File(std::shared_ptr<Spool> spool, std::shared_ptr<Tenant> tenant, int fd, std::size_t size)
        : spool_(std::move(spool)), tenant_(std::move(tenant)), fd_(fd), size_(size) {}
    std::shared_ptr<Spool> spool_;
    std::shared_ptr<Tenant> tenant_;
    int fd_;
    std::size_t size_;
    std::size_t sent_ = 0;
  };

  // The directory is checked by writing a file there; the error says why
  // it cannot be used.
  static Result<std::shared_ptr<Spool>, std::string> open(SpoolOptions options);

  // `close` closes the tenant's connection; it is called from any thread,
  // so it posts to the connection's executor.
  std::shared_ptr<Tenant> tenant(std::function<void()> close);

  // A new file of the tenant holding `bytes`, when they fit (a file that
  // grows, of one piece).
  Result<std::unique_ptr<File>, Refusal> store(const std::shared_ptr<Tenant>& tenant, std::string_view bytes);
  // An empty file of the tenant that grows with `File::append` (an answer
  // whose length is not known ahead). It counts among the files at once.
  Result<std::unique_ptr<File>, Refusal> open_growing(const std::shared_ptr<Tenant>& tenant);

  std::size_t used() const;
  std::size_t files() const;
  std::size_t limit() const { return options_.limit; }
  const SpoolOptions& options() const { return options_; }
  // How long an answer waits for room at most: the connections spooling
  // when its wait began become old enough to be judged, and those closed
  // then have time to end.
  std::chrono::milliseconds room_wait() const { return 2 * options_.young; }
  // How often an answer waiting for room asks again: four times between two
  // of the rate reports (every young / 3) that decide whom to close. One
  // that has not asked for four of these has stopped waiting.
  std::chrono::milliseconds retry() const { return options_.young / 12; }
  std::size_t closed_count() const { return closed_.load(std::memory_order_relaxed); }

  // The choice, apart (tests): of these tenants, which to close to free
  // `need` bytes and `need_files` files, slowest to finish first. Only
  // those not closing already, not young and not protected (see
  // SpoolOptions::protected_rate) may be closed; fewer than needed (or
  // none) when there are not enough of them.
  struct Candidate {
    std::size_t stored = 0;     // bytes in its files
    std::size_t remaining = 0;  // of which still to send
    std::size_t rate = 0;       // bytes a second lately
    Clock::duration age{};      // since its spell's first file
    bool closing = false;
    std::size_t files = 0;
  };
  static std::vector<std::size_t> choose(const std::vector<Candidate>& candidates, std::size_t need,
                                         const SpoolOptions& options, std::size_t need_files = 0);

 private:
  explicit Spool(SpoolOptions options) : options_(std::move(options)) {}
  // An unlinked file in the directory; -1 with errno set when none.
  int create_file() const;
  // A file of `n` bytes, `sent` of them sent, is gone (`files` 0: only
  // bytes that were never written go back).
  void give_back(Tenant& tenant, std::size_t n, std::size_t sent, std::size_t files = 1);
  // Room for `n` more bytes of the tenant's growing file, holding
  // `in_file` already; false with the refusal when there is none now.
  Result<void, Refusal> reserve_more(const std::shared_ptr<Tenant>& tenant, std::size_t in_file, std::size_t n);
  Result<void, Refusal> append(File& file, std::string_view bytes);
  // What the answers waiting for room ask, `tenant`'s `n` now among them
  // (0: it stopped waiting); the bytes of them all, and how many they are.
  struct Asked {
    std::size_t bytes = 0;
    std::size_t files = 0;
  };
  Asked ask_locked(const std::shared_ptr<Tenant>& tenant, std::size_t n, Clock::time_point now);
  // Marks the tenants to close so that `tenant`'s `n` bytes and every other
  // answer waiting fit under `limit` bytes and the bound of files.
  std::vector<std::shared_ptr<Tenant>> make_room_locked(const std::shared_ptr<Tenant>& tenant, std::size_t n,
                                                        Clock::time_point now, std::size_t limit);
  void close_tenants(std::vector<std::shared_ptr<Tenant>> to_close, std::string_view why);
  // After `tenant`'s file of `n` bytes could not be made or written
  // (`err`): `wait` when the disk or the descriptors ran out, room being
  // made as when the spool is full; `failed` otherwise.
  Refusal fail(const std::shared_ptr<Tenant>& tenant, std::size_t n, Clock::time_point now, int err);

  SpoolOptions options_;
  mutable std::mutex mutex_;
  std::size_t used_ = 0;
  std::size_t files_ = 0;
  std::vector<std::weak_ptr<Tenant>> tenants_;
  struct Ask {
    std::weak_ptr<Tenant> tenant;
    std::size_t n;
    Clock::time_point at;
  };
  std::vector<Ask> asking_;
  std::atomic<std::size_t> closed_{0};
  std::atomic<std::int64_t> last_warned_{0};  // clock ticks of the last warning of a full disk
};

}  // namespace davrel::http
