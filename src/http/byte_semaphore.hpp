#pragma once
// A first-come count of bytes, shared by every connection of a server: the
// bytes of request bodies being read and handled. Units are RAII: whatever
// a holder has goes back when its `Units` go.
//
// Waits are served first come, first served: nobody passes a waiter, not
// even one asking for less, except that waiters `behind` are passed by every
// other (and keep their order among themselves). Bytes that exist already
// are taken at once, over the limit if need be; a count over its limit only
// makes later waiters wait.
//
// Thread-safe. A wait resumes on the executor it was awaited on; when
// cancelled (Asio's per-operation cancellation, as `a || b` does) it ends
// holding no place and no units.
#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace davrel::http {

class ByteSemaphore : public std::enable_shared_from_this<ByteSemaphore> {
 public:
  class Units {
   public:
    Units() = default;
    Units(Units&& o) noexcept : owner_(std::move(o.owner_)), n_(std::exchange(o.n_, 0)) {}
    Units& operator=(Units&& o) noexcept;
    ~Units() { reset(); }

    std::size_t count() const { return n_; }
    // Takes n more at once, waiting for nobody (the bytes exist already).
    void grow(std::size_t n);
    // Takes n more only when they fit and nobody waits.
    bool try_grow(std::size_t n);
    // Holds exactly n: grows at once, or gives the difference back.
    void set(std::size_t n);
    void reset() { set(0); }
    // Adds what `other` (of the same count) holds to these.
    void absorb(Units&& other);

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
  // No units, bound to this count: grow them later.
  Units none() { return Units(shared_from_this(), 0); }
  // Units taken at once, whatever the count.
  Units take(std::size_t n) {
    Units u = none();
    u.grow(n);
    return u;
  }

  std::size_t count() const;
  std::size_t waiting() const;

 private:
  struct Waiter;
  explicit ByteSemaphore(std::size_t limit) : limit_(limit) {}
  bool fits_locked(std::size_t n) const { return count_ == 0 || count_ + std::max<std::size_t>(n, 1) <= limit_; }
  void give_back(std::size_t n);
  void grant_locked();

  const std::size_t limit_;
  mutable std::mutex mutex_;
  std::size_t count_ = 0;
  std::deque<std::shared_ptr<Waiter>> waiters_;
  std::deque<std::shared_ptr<Waiter>> behind_;  // served once waiters_ is empty
};

}  // namespace davrel::http
