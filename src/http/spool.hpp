#pragma once
// Where the part of an answer its client does not take promptly waits, on
// disk instead of in memory: one unlinked file per spooled part, so that it
// goes with its connection and a crash leaves none behind. The spool is
// bounded in bytes and in files, in all, per client key and per connection;
// when it (or the disk, or a key's share) is full, connections are closed
// to make room for the answer waiting: first those whose clients have taken
// nothing of their spooled answers or have not been measured yet, then
// those slowest to finish. docs/bounds.md tells the bounds and the choice.
//
// Thread-safe: connections on every worker share one spool.
#include "common/result.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace davrel::http {

// Whether `dir` is on a file system held in memory (tmpfs, ramfs), where
// spooling would keep answers in memory after all.
bool in_memory_file_system(const std::string& dir);

struct SpoolOptions {
  // The directory the files go in; it must exist and be writable.
  std::string dir;
  // Bytes of every spooled answer together.
  std::size_t limit = std::size_t{1} << 30;
  // Bytes one connection may hold (never more than `limit`): a larger
  // answer is refused at once; one past its connection's other files waits.
  std::size_t max_bytes_per_tenant = std::size_t{128} << 20;
  // Files (each an open descriptor) in all: reaching it is the spool full.
  std::size_t max_files = 4096;
  // Files one connection may hold at once; past it, as past its bytes.
  std::size_t max_files_per_tenant = 16;
  // The share of the bytes and of the files that the connections of one
  // client key may hold together (see Spool::tenant), in (0, 1].
  double client_share = 0.125;
  // A client taking this many bytes a second or more that would finish what
  // it has left within `protected_finish` is never closed to make room;
  // one that would take longer is judged like any other.
  std::size_t protected_rate = 90 * 1024;
  std::chrono::seconds protected_finish{120};
  // The spool's beat: a piece that may wait for room (not a list's) waits
  // two of it at most (room_wait), and a spooling connection tells its
  // rate three times in one.
  std::chrono::milliseconds young{300};
  // The clock by which connections age (a test's own).
  std::chrono::steady_clock::time_point (*now)() = &std::chrono::steady_clock::now;
};

class Spool : public std::enable_shared_from_this<Spool> {
 public:
  using Clock = std::chrono::steady_clock;

  // A connection with answers in the spool, as the spool judges it.
  class Tenant {
   public:
    // Its client's recent rate, in bytes a second, and the bytes it took
    // since this spell began (its connection's timer reports them).
    void report(std::size_t rate, std::size_t took) {
      took_.store(took, std::memory_order_relaxed);
      rate_.store(rate, std::memory_order_relaxed);
    }
    // Bytes sent from its files.
    void sent(std::size_t n) { sent_.fetch_add(n, std::memory_order_relaxed); }
    bool closing() const { return closing_.load(std::memory_order_relaxed); }
    // Some of what it spooled is not sent yet.
    bool owes() const { return sent_.load(std::memory_order_relaxed) < stored_.load(std::memory_order_relaxed); }
    // Counts the times it began spooling with nothing left in the spool:
    // its connection measures its rate anew from each.
    std::uint64_t spell() const { return spell_.load(std::memory_order_relaxed); }

    Tenant(std::function<void()> close, std::uint64_t client, bool proven)
        : close_(std::move(close)), client_(client), proven_(proven) {}
    std::uint64_t client() const { return client_; }

   private:
    friend class Spool;
    std::function<void()> close_;  // posts the close to its connection
    const std::uint64_t client_;   // the key whose share it counts in
    const bool proven_;            // may close others for room (Spool::tenant)
    std::atomic<std::size_t> stored_{0};
    std::atomic<std::size_t> sent_{0};
    // None told yet: never judged.
    std::atomic<std::size_t> rate_{std::numeric_limits<std::size_t>::max()};
    std::atomic<std::size_t> took_{0};
    std::atomic<std::uint64_t> spell_{0};
    // Under the spool's mutex: its files, and when its spell's first bytes
    // were stored (it holds none before).
    std::size_t files_ = 0;
    Clock::time_point since_{};
    std::atomic<bool> closing_{false};
  };

  enum class Refusal {
    wait,       // no room at once (the connection's own bound, the disk, or nobody to close): try again shortly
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
    // Bytes of it sent (told to its tenant too).
    void sent(std::size_t n) {
      sent_ += n;
      tenant_->sent(n);
    }
    // Adds `bytes` at its end, their room in the spool and on disk taken
    // first: a refusal leaves the file as it was.
    Result<void, Refusal> append(std::string_view bytes, bool at_once = false);

   private:
    friend class Spool;
    File(std::shared_ptr<Spool> spool, std::shared_ptr<Tenant> tenant, int fd)
        : spool_(std::move(spool)), tenant_(std::move(tenant)), fd_(fd) {}
    std::shared_ptr<Spool> spool_;
    std::shared_ptr<Tenant> tenant_;
    int fd_;
    std::size_t size_ = 0;
    std::size_t sent_ = 0;
  };

  // The directory is checked by writing a file there; the error says why
  // it cannot be used.
  static Result<std::shared_ptr<Spool>, std::string> open(SpoolOptions options);

  // `close` closes the tenant's connection; it is called from any thread,
  // so it posts to the connection's executor. `client`: the key of the
  // client its answers are for (see ClientSlot), whose share it counts in.
  // `proven`: its client has taken answers promptly (kProven bytes) before
  // it spooled. Until it is proven or its own rate shows it reads, a piece
  // that cannot wait (`at_once`: a list's, whose database connection others
  // wait for) gets free room only and closes nobody: a client that reads
  // nothing is then refused rather than put in place of another that reads
  // nothing, so a crowd of them costs a refusal each, not a spooled answer
  // each, and the connection its list holds comes back at once. A piece
  // that may wait (an answer already in memory) closes them as before.
  std::shared_ptr<Tenant> tenant(std::function<void()> close, std::uint64_t client = 0, bool proven = true);
  // What a client takes of answers to count as proven: more than a small
  // receive buffer (8 KiB at the kernel's least) holds unread.
  static constexpr std::size_t kProven = 16 * 1024;

  // An empty file of the tenant that grows with `File::append`. It counts
  // among the files at once.
  Result<std::unique_ptr<File>, Refusal> open_growing(const std::shared_ptr<Tenant>& tenant, bool at_once = false);

  std::size_t used() const;
  std::size_t files() const;
  const SpoolOptions& options() const { return options_; }
  // How long an answer that holds nothing others wait for waits for room
  // at most (a list, which holds a database connection, does not wait).
  std::chrono::milliseconds room_wait() const { return 2 * options_.young; }
  // How often an answer waiting for room asks again, making room again if
  // there is still none: four times between two of the rate reports (every
  // young / 3) that decide whom to close.
  std::chrono::milliseconds retry() const { return options_.young / 12; }
  std::size_t closed_count() const { return closed_.load(std::memory_order_relaxed); }

  // The choice, apart (tests): of these tenants, which to close to free
  // `need` bytes and `need_files` files. First those whose clients took
  // nothing of their spooled answers, or whose rate is not known yet
  // (longest spooling first); then the readers, slowest to finish first,
  // never the protected ones. Fewer than needed when there are not enough.
  static constexpr std::size_t kUnknown = std::numeric_limits<std::size_t>::max();
  struct Candidate {
    std::size_t stored = 0;       // bytes in its files
    std::size_t remaining = 0;    // of which still to send
    std::size_t rate = kUnknown;  // bytes a second lately
    std::size_t took = 0;         // bytes its client took in this spell
    Clock::duration age{};        // since its spell's first file
    std::size_t files = 0;
  };
  static std::vector<std::size_t> choose(const std::vector<Candidate>& candidates, std::size_t need,
                                         const SpoolOptions& options, std::size_t need_files = 0);

 private:
  explicit Spool(SpoolOptions options) : options_(std::move(options)) {}
  // An unlinked file in the directory; -1 with errno set when none.
  int create_file() const;
  // Bytes one tenant may hold.
  std::size_t tenant_limit() const { return std::min(options_.limit, options_.max_bytes_per_tenant); }
  // What the tenants of one client key hold together.
  struct ClientUse {
    std::size_t bytes = 0;
    std::size_t files = 0;
  };
  // Bytes and files one client key may hold (never less than one tenant may).
  std::size_t client_limit() const;
  std::size_t client_files() const;
  // What tenants being closed hold (of `client` only, when given): room
  // that comes back once their connections have closed, counted as free
  // already.
  ClientUse closing_use(std::optional<std::uint64_t> client) const;
  // A file's `n` bytes, `sent` of them sent, and `files` files are gone.
  void give_back(Tenant& tenant, std::size_t n, std::size_t sent, std::size_t files);
  // Room for `n` more bytes of the tenant's file holding `in_file` already.
  Result<void, Refusal> reserve(const std::shared_ptr<Tenant>& tenant, std::size_t in_file, std::size_t n,
                                bool at_once);
  // Room for `n` bytes and `files` files in all and in the tenant's key's
  // share, closing others for it when there is none: under the lock (which
  // it leaves locked). False when not even closing makes it.
  bool room(const std::shared_ptr<Tenant>& tenant, std::size_t n, std::size_t files, Clock::time_point now,
            std::string_view why, bool at_once, std::vector<std::shared_ptr<Tenant>>& to_close);
  // Marks tenants other than `tenant` (of `client` only, when given) as
  // closing, enough to free `need` bytes and `need_files` files, what those
  // closing already hold counting as freed; adds them to `to_close`, whose
  // closes are called once the lock is let go (close_all).
  void make_room(const std::shared_ptr<Tenant>& tenant, std::optional<std::uint64_t> client, std::size_t need,
                 std::size_t need_files, Clock::time_point now, std::string_view why,
                 std::vector<std::shared_ptr<Tenant>>& to_close);
  static void close_all(const std::vector<std::shared_ptr<Tenant>>& to_close);
  // After `tenant`'s new file (`files` 1) or its `n` more bytes could not be
  // made (`err`): `wait` when the disk or the descriptors ran out, making
  // room for them as a full spool does; `failed` otherwise.
  Refusal fail(const std::shared_ptr<Tenant>& tenant, std::size_t n, std::size_t files, Clock::time_point now, int err);

  SpoolOptions options_;
  mutable std::mutex mutex_;
  std::size_t used_ = 0;
  std::size_t files_ = 0;
  std::vector<std::weak_ptr<Tenant>> tenants_;
  std::unordered_map<std::uint64_t, ClientUse> clients_;  // keys that hold something
  std::atomic<std::size_t> closed_{0};
  std::atomic<std::int64_t> last_warned_{0};  // clock ticks of the last warning of a full disk
};

}  // namespace davrel::http
