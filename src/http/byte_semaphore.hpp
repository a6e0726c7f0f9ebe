#pragma once
// A first-come count of bytes, shared by every connection of a server: the
// bytes of request bodies being read and handled. Units are RAII: whatever
// a holder has goes back when its `Units` go.
//
// A wait is for room in the count, first come, first served: nobody passes
// a waiter, not even one asking for less. Bytes that exist already (a body
// read) are taken at once, over the limit if need be; a count over its
// limit only makes later waiters wait.
//
// A wait may ask to be served after everyone else (`behind`): such waiters
// are passed by every other, and keep their order among themselves.
//
// Thread-safe: holders on every worker share one count. A wait resumes on
// the executor it was awaited on; it ends empty-handed when cancelled
// (Asio's per-operation cancellation, as `a || b` of awaitable operators
// does), and then holds no place and no units.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace davrel::http {

class ByteSemaphore : public std::enable_shared_from_this<ByteSemaphore> {
 public:
  class Units {
   public:
    Units() = default;
    Units(Units&& o) noexcept : owner_(std::move(o.owner_)), n_(o.n_) { o.n_ = 0; }
    Units& operator=(Units&& o) noexcept;
    Units(const Units&) = delete;
    Units& operator=(const Units&) = delete;
    ~Units() { reset(); }

    std::size_t count() const { return n_; }
    // Takes n more at once, waiting for nobody (the bytes exist already).
    void grow(std::size_t n);
    // Takes n more only when they fit and nobody waits.
    bool try_grow(std::size_t n);
    // Holds exactly n: grows at once, or gives the difference back.
    void set(std::size_t n);
    // Adds what `other` holds to these (of the same count).
    void absorb(Units&& other);
    void reset() { set(0); }

   private:
    friend class ByteSemaphore;
    Units(std::shared_ptr<ByteSemaphore> owner, std::size_t n) : owner_(std::move(owner)), n_(n) {}
    std::shared_ptr<ByteSemaphore> owner_;
    std::size_t n_ = 0;
  };

  static std::shared_ptr<ByteSemaphore> create(std::size_t limit);

  // Waits until n fit (n = 0: until the count is under its limit; more than
  // the limit: until the count is empty), then takes them. None when
  // cancelled first. `behind`: served only when no other waits.
  boost::asio::awaitable<std::optional<Units>> acquire(std::size_t n, bool behind = false);
  // Units taken at once, whatever the count (bytes that exist already).
  Units take(std::size_t n);
  // No units, bound to this count: grow them later.
  Units none() { return Units(shared_from_this(), 0); }

  std::size_t count() const;
  std::size_t limit() const { return limit_; }
  // Nobody waits and the count is under its limit: a wait for no units
  // would end at once.
  bool open() const;
  std::size_t waiting() const;

 private:
  struct Waiter;
  explicit ByteSemaphore(std::size_t limit) : limit_(limit) {}
  bool fits_locked(std::size_t n) const {
    return count_ == 0 || count_ + (n == 0 ? 1 : n) <= limit_;
  }
  void give_back(std::size_t n);
  void grant_locked();
  std::deque<std::shared_ptr<Waiter>>& head_line() { return waiters_.empty() ? behind_ : waiters_; }

  const std::size_t limit_;
  mutable std::mutex mutex_;
  std::size_t count_ = 0;
  std::deque<std::shared_ptr<Waiter>> waiters_;
  std::deque<std::shared_ptr<Waiter>> behind_;  // served once waiters_ is empty
};

}  // namespace davrel::http
