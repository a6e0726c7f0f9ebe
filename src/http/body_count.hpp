#pragma once
// The count of bytes of request bodies being read and handled, shared by
// every connection of a server. Room is taken at once or not at all: a body
// whose next piece does not fit is refused rather than kept waiting (see
// kSmallBody). Bytes that exist already are taken at once, over the limit if
// need be. Units are RAII: whatever a holder has goes back when its `Units`
// go. Thread-safe.
//
// Bodies that each hold a piece can together fill the count so that none of
// them has room for its next one; refusing them all would let no upload
// through however long the crowd lasts. So one body being read is first in
// line: the first that finds no room for its next piece (having held room
// before), until it is read or gone. It takes its pieces whatever the count,
// and the others that find no room are refused and give theirs back. The
// count thus stays within its limit plus one body's room (max_body_bytes).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace davrel::http {

class BodyCount : public std::enable_shared_from_this<BodyCount> {
 public:
  class Units {
   public:
    Units() = default;
    Units(Units&& o) noexcept
        : owner_(std::move(o.owner_)), n_(std::exchange(o.n_, 0)), ticket_(std::exchange(o.ticket_, 0)) {}
    Units& operator=(Units&& o) noexcept {
      if (this != &o) {
        reset();
        owner_ = std::move(o.owner_);
        n_ = std::exchange(o.n_, 0);
        ticket_ = std::exchange(o.ticket_, 0);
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
    // its limit, or these units hold room already and are first in line.
    bool try_grow(std::size_t n) {
      if (n == 0) return true;
      if (!owner_) return false;
      auto now = owner_->count_.load(std::memory_order_relaxed);
      do {
        if (now != 0 && now + n > owner_->limit_) {
          if (n_ == 0 || !first_in_line()) return false;
          grow(n);
          return true;
        }
      } while (!owner_->count_.compare_exchange_weak(now, now + n, std::memory_order_relaxed));
      n_ += n;
      return true;
    }
    // The body is read: holds exactly n from now on (growing at once, or
    // giving the difference back) and no longer asks for room.
    void settle(std::size_t n) {
      leave_line();
      if (n > n_) {
        grow(n - n_);
      } else if (n < n_) {
        owner_->count_.fetch_sub(n_ - n, std::memory_order_relaxed);
        n_ = n;
      }
    }
    void reset() { settle(0); }

   private:
    friend class BodyCount;
    explicit Units(std::shared_ptr<BodyCount> owner) : owner_(std::move(owner)) {}
    // Takes the first place in line when it is free, or holds it already.
    bool first_in_line() {
      if (ticket_ == 0) ticket_ = owner_->next_ticket_.fetch_add(1, std::memory_order_relaxed);
      std::uint64_t free = 0;
      return owner_->first_.compare_exchange_strong(free, ticket_, std::memory_order_relaxed) || free == ticket_;
    }
    void leave_line() {
      if (ticket_ == 0) return;
      auto mine = std::exchange(ticket_, 0);
      owner_->first_.compare_exchange_strong(mine, 0, std::memory_order_relaxed);
    }
    std::shared_ptr<BodyCount> owner_;
    std::size_t n_ = 0;
    // Asked for the first place in line once (0: never); tickets are unique
    // per count, so a ticket that has left is never first again.
    std::uint64_t ticket_ = 0;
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
  // The ticket of the body first in line; 0: none.
  std::atomic<std::uint64_t> first_{0};
  std::atomic<std::uint64_t> next_ticket_{1};
};

}  // namespace davrel::http
