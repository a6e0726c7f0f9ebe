#pragma once
// The count of bytes of request bodies being read and handled, shared by
// every connection of a server. Room is taken at once or not at all: a body
// whose next piece does not fit is refused rather than kept waiting (see
// kSmallBody). Bytes that exist already are taken at once, over the limit if
// need be. Units are RAII: whatever a holder has goes back when its `Units`
// go. Thread-safe.
//
// Each body counts for its client (its key: the address the request came
// from, see address_key), and one client holds at most `per_key` of the
// count: its bodies past that share are refused while other clients' still
// fit, so one client's queued uploads cannot take the whole count.
//
// Bodies that each hold a piece can together fill the count so that none of
// them has room for its next one; refusing them all would let no upload
// through however long the crowd lasts. So one body being read is first in
// line: the first that finds no room for its next piece in the count (having
// held room before, and its client within its share), until it is read or
// gone. It takes its pieces whatever the count and its client's share, and
// the others that find no room are refused and give theirs back. The count
// thus stays within its limit plus one body's room (max_body_bytes), and a
// client within its share plus one body's room.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace davrel::http {

class BodyCount : public std::enable_shared_from_this<BodyCount> {
 public:
  class Units {
   public:
    Units() = default;
    Units(Units&& o) noexcept
        : owner_(std::move(o.owner_)),
          key_(std::move(o.key_)),
          n_(std::exchange(o.n_, 0)),
          ticket_(std::exchange(o.ticket_, 0)) {}
    Units& operator=(Units&& o) noexcept {
      if (this != &o) {
        reset();
        owner_ = std::move(o.owner_);
        key_ = std::move(o.key_);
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
      std::lock_guard lock(owner_->mutex_);
      owner_->add(key_, n);
      n_ += n;
    }
    // Takes n more only when they fit: the count is empty, or it and the
    // client's share both stay within their bounds, or these units hold
    // room already and are first in line (which only a body whose client is
    // within its share may become).
    bool try_grow(std::size_t n) {
      if (n == 0) return true;
      if (!owner_) return false;
      auto& o = *owner_;
      std::lock_guard lock(o.mutex_);
      const bool first = ticket_ != 0 && o.first_ == ticket_;
      if (!first && o.count_ != 0) {
        // A client holding nothing may take a piece, as anyone may when
        // the count is empty.
        if (const auto mine = o.of_key(key_); mine != 0 && mine + n > o.per_key_) return false;
        if (o.count_ + n > o.limit_) {
          if (n_ == 0 || o.first_ != 0) return false;
          if (ticket_ == 0) ticket_ = o.next_ticket_++;
          o.first_ = ticket_;
        }
      }
      o.add(key_, n);
      n_ += n;
      return true;
    }
    // The body is read: holds exactly n from now on (growing at once, or
    // giving the difference back) and no longer asks for room.
    void settle(std::size_t n) {
      if (!owner_) return;
      std::lock_guard lock(owner_->mutex_);
      if (ticket_ != 0 && owner_->first_ == ticket_) owner_->first_ = 0;
      ticket_ = 0;
      if (n > n_)
        owner_->add(key_, n - n_);
      else
        owner_->sub(key_, n_ - n);
      n_ = n;
    }
    void reset() { settle(0); }

   private:
    friend class BodyCount;
    Units(std::shared_ptr<BodyCount> owner, std::string key) : owner_(std::move(owner)), key_(std::move(key)) {}
    std::shared_ptr<BodyCount> owner_;
    std::string key_;
    std::size_t n_ = 0;
    // Took the first place in line (0: never); tickets are unique per count,
    // so a ticket that has left is never first again.
    std::uint64_t ticket_ = 0;
  };

  // per_key: the most of the count one client may hold (past it only by the
  // body first in line); none when it is the whole count or more.
  static std::shared_ptr<BodyCount> create(std::size_t limit, std::size_t per_key = SIZE_MAX) {
    return std::shared_ptr<BodyCount>(new BodyCount(limit, per_key < limit ? per_key : SIZE_MAX));
  }
  // No units, bound to this count and counted for the client `key`: grow
  // them later.
  Units none(std::string key = {}) { return Units(shared_from_this(), std::move(key)); }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return count_;
  }
  // What the client `key` holds.
  std::size_t count_of(const std::string& key) const {
    std::lock_guard lock(mutex_);
    return of_key(key);
  }

 private:
  BodyCount(std::size_t limit, std::size_t per_key) : limit_(limit), per_key_(per_key) {}
  std::size_t of_key(const std::string& key) const {
    const auto it = keys_.find(key);
    return it == keys_.end() ? 0 : it->second;
  }
  void add(const std::string& key, std::size_t n) {
    count_ += n;
    keys_[key] += n;
  }
  void sub(const std::string& key, std::size_t n) {
    if (n == 0) return;
    count_ -= n;
    const auto it = keys_.find(key);
    if ((it->second -= n) == 0) keys_.erase(it);
  }

  const std::size_t limit_;
  const std::size_t per_key_;
  mutable std::mutex mutex_;
  std::size_t count_ = 0;
  // What each client holds; a client holding nothing has no entry.
  std::unordered_map<std::string, std::size_t> keys_;
  // The ticket of the body first in line; 0: none.
  std::uint64_t first_ = 0;
  std::uint64_t next_ticket_ = 1;
};

}  // namespace davrel::http
