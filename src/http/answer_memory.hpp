#pragma once
// The bytes of HTTP/2 answers held in memory over every connection
// (ServerOptions::answer_memory_bytes): an answer's unframed piece, and a
// piece for each handler that has not answered yet. Units are RAII, as the
// body count's are: what a stream holds goes back when its `Units` go.
// Thread-safe.
#include <atomic>
#include <cstddef>
#include <memory>
#include <utility>

namespace davrel::http {

class AnswerMemory : public std::enable_shared_from_this<AnswerMemory> {
 public:
  std::size_t count() const { return held_.load(std::memory_order_relaxed); }

  class Units {
   public:
    Units() = default;
    explicit Units(std::shared_ptr<AnswerMemory> owner) : owner_(std::move(owner)) {}
    Units(Units&& o) noexcept : owner_(std::move(o.owner_)), n_(std::exchange(o.n_, 0)) {}
    Units& operator=(Units&& o) noexcept {
      if (this != &o) {
        set(0);
        owner_ = std::move(o.owner_);
        n_ = std::exchange(o.n_, 0);
      }
      return *this;
    }
    ~Units() { set(0); }

    std::size_t count() const { return n_; }
    // Holds exactly `n` from now on.
    void set(std::size_t n) {
      if (!owner_ || n == n_) return;
      if (n > n_)
        owner_->held_.fetch_add(n - n_, std::memory_order_relaxed);
      else
        owner_->held_.fetch_sub(n_ - n, std::memory_order_relaxed);
      n_ = n;
    }

   private:
    std::shared_ptr<AnswerMemory> owner_;
    std::size_t n_ = 0;
  };

  // Units holding `n`.
  Units take(std::size_t n) {
    Units u(shared_from_this());
    u.set(n);
    return u;
  }

 private:
  std::atomic<std::size_t> held_{0};
};

}  // namespace davrel::http
