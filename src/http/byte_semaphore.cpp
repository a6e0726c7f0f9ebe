#include "http/byte_semaphore.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace davrel::http {

namespace asio = boost::asio;

struct ByteSemaphore::Waiter {
  Waiter(const asio::any_io_executor& ex, std::size_t ask) : timer(ex, asio::steady_timer::time_point::max()), n(ask) {}
  // Waits until cancelled: by a grant (posted to its executor) or by the
  // waiter's own cancellation.
  asio::steady_timer timer;
  std::size_t n;         // what it asks (once granted: what it holds)
  bool granted = false;  // under the semaphore's mutex
};

ByteSemaphore::Units& ByteSemaphore::Units::operator=(Units&& o) noexcept {
  if (this != &o) {
    reset();
    owner_ = std::move(o.owner_);
    n_ = std::exchange(o.n_, 0);
  }
  return *this;
}

void ByteSemaphore::Units::grow(std::size_t n) {
  if (n == 0 || !owner_) return;
  std::lock_guard lock(owner_->mutex_);
  owner_->count_ += n;
  n_ += n;
}

bool ByteSemaphore::Units::try_grow(std::size_t n) {
  if (n == 0) return true;
  if (!owner_) return false;
  std::lock_guard lock(owner_->mutex_);
  if (!owner_->waiters_.empty() || !owner_->behind_.empty() || !owner_->fits_locked(n)) return false;
  owner_->count_ += n;
  n_ += n;
  return true;
}

void ByteSemaphore::Units::set(std::size_t n) {
  if (n > n_) {
    grow(n - n_);
  } else if (n < n_) {
    const auto back = n_ - n;
    n_ = n;
    owner_->give_back(back);
  }
}

void ByteSemaphore::Units::absorb(Units&& other) {
  if (other.n_ == 0) return;
  if (!owner_) owner_ = other.owner_;
  n_ += std::exchange(other.n_, 0);
}

std::shared_ptr<ByteSemaphore> ByteSemaphore::create(std::size_t limit) {
  return std::shared_ptr<ByteSemaphore>(new ByteSemaphore(std::max<std::size_t>(limit, 1)));
}

std::size_t ByteSemaphore::count() const {
  std::lock_guard lock(mutex_);
  return count_;
}

std::size_t ByteSemaphore::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size() + behind_.size();
}

void ByteSemaphore::give_back(std::size_t n) {
  std::lock_guard lock(mutex_);
  count_ -= n;
  grant_locked();
}

void ByteSemaphore::grant_locked() {
  // The head of the line waits until it fits, and everyone after it with it.
  for (;;) {
    auto& line = waiters_.empty() ? behind_ : waiters_;
    if (line.empty() || !fits_locked(line.front()->n)) return;
    auto w = std::move(line.front());
    line.pop_front();
    count_ += w->n;
    w->granted = true;
    // The timer belongs to the waiter's executor: it is cancelled there.
    asio::post(w->timer.get_executor(), [w] { w->timer.cancel(); });
  }
}

asio::awaitable<std::optional<ByteSemaphore::Units>> ByteSemaphore::acquire(std::size_t n, bool behind) {
  auto self = shared_from_this();
  auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<Waiter> w;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty() && (behind_.empty() || !behind) && fits_locked(n)) {
      count_ += n;
      co_return Units(self, n);
    }
    w = std::make_shared<Waiter>(executor, n);
    (behind ? behind_ : waiters_).push_back(w);
  }
  // Leaves the line however the wait ends, the coroutine's destruction
  // included; units granted but not taken go back.
  struct Leave {
    ByteSemaphore& sem;
    std::shared_ptr<Waiter> w;
    bool taken = false;
    ~Leave() {
      if (taken) return;
      std::lock_guard lock(sem.mutex_);
      if (w->granted) {
        sem.count_ -= w->n;
      } else {
        std::erase(sem.waiters_, w);
        std::erase(sem.behind_, w);
      }
      sem.grant_locked();
    }
  } leave{*this, w};

  // Ends when granted or when the wait itself is cancelled.
  co_await w->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  {
    std::lock_guard lock(mutex_);
    if (!w->granted) co_return std::nullopt;
  }
  leave.taken = true;
  co_return Units(self, w->n);
}

}  // namespace davrel::http
