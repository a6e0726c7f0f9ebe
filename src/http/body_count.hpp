#pragma once
// The count of bytes of request bodies being read and handled, shared by
// every connection of a server. Room is taken at once or not at all: a body
// whose next piece does not fit is refused rather than kept waiting (see
// kSmallBody). Bytes that exist already are taken at once, over the limit if
// need be. Units are RAII: whatever a holder has goes back when its `Units`
// go. Thread-safe.
#include <atomic>
#include <cstddef>
#include <memory>
#include <utility>

namespace davrel::http {

class BodyCount : public std::enable_shared_from_this<BodyCount> {
 public:
  class Units {
   public:
    Units() = default;
    Units(Units&& o) noexcept : owner_(std::move(o.owner_)), n_(std::exchange(o.n_, 0)) {}
    Units& operator=(Units&& o) noexcept {
      if (this != &o) {
        reset();
        owner_ = std::move(o.owner_);
        n_ = std::exchange(o.n_, 0);
      }
      return *this;
    }
    ~Units() { reset(); }

    std::size_t count() const { return n_; }
    // Takes n more at once, whatever the count.
    void grow(std::size_t n) {
      if (n == 0 || !owner_) return;
      owner_->count_.fetch_add(n, std::memory_order_relaxed);
      n_ += n;
    }
    // Takes n more only when they fit: the count is empty, or stays within
    // its limit.
    bool try_grow(std::size_t n) {
      if (n == 0) return true;
      if (!owner_) return false;
      auto now = owner_->count_.load(std::memory_order_relaxed);
      do {
        if (now != 0 && now + n > owner_->limit_) return false;
      } while (!owner_->count_.compare_exchange_weak(now, now + n, std::memory_order_relaxed));
      n_ += n;
      return true;
    }
    // Holds exactly n: grows at once, or gives the difference back.
    void set(std::size_t n) {
      if (n > n_) {
        grow(n - n_);
      } else if (n < n_) {
        owner_->count_.fetch_sub(n_ - n, std::memory_order_relaxed);
        n_ = n;
      }
    }
    void reset() { set(0); }

   private:
    friend class BodyCount;
    explicit Units(std::shared_ptr<BodyCount> owner) : owner_(std::move(owner)) {}
    std::shared_ptr<BodyCount> owner_;
    std::size_t n_ = 0;
  };

  static std::shared_ptr<BodyCount> create(std::size_t limit) {
    return std::shared_ptr<BodyCount>(new BodyCount(limit));
  }
  // No units, bound to this count: grow them later.
  Units none() { return Units(shared_from_this()); }
  std::size_t count() const { return count_.load(std::memory_order_relaxed); }

 private:
  explicit BodyCount(std::size_t limit) : limit_(limit) {}
  const std::size_t limit_;
  std::atomic<std::size_t> count_{0};
};

}  // namespace davrel::http
