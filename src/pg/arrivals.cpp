#include "pg/arrivals.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace davrel::pg {

namespace asio = boost::asio;

struct Arrivals::Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : timer(ex) {}
  // Cancelled (on its own executor) when an answer ends: the waiter looks
  // again.
  asio::steady_timer timer;
};

std::shared_ptr<Arrivals> Arrivals::create(std::size_t limit, std::function<bool()> over) {
  return std::shared_ptr<Arrivals>(new Arrivals(limit, std::move(over)));
}

void Arrivals::Ticket::end() {
  if (!owner_) return;
  auto owner = std::move(owner_);
  owner_.reset();
  owner->end(seq_);
}

bool Arrivals::report(Ticket& t, std::size_t bytes) {
  std::lock_guard lock(mutex_);
  if (!t.owner_) {
    t.owner_ = shared_from_this();
    t.seq_ = next_++;
    answers_.emplace(t.seq_, 0);
  }
  auto& held = answers_[t.seq_];
  total_ += bytes - std::min(bytes, held);
  held = std::max(held, bytes);
  return may_locked(t.seq_);
}

void Arrivals::end(std::uint64_t seq) {
  std::lock_guard lock(mutex_);
  auto it = answers_.find(seq);
  if (it == answers_.end()) return;
  total_ -= std::min(it->second, total_);
  answers_.erase(it);
  // Every waiter looks again: the oldest may have gone, or room been made.
  for (auto& w : waiters_) asio::post(w->timer.get_executor(), [w] { w->timer.cancel(); });
}

asio::awaitable<bool> Arrivals::wait(Ticket& t, Clock::time_point deadline) {
  if (!t.owner_) co_return true;
  auto w = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  struct Leave {
    Arrivals* self;
    std::shared_ptr<Waiter> w;
    ~Leave() {
      std::lock_guard lock(self->mutex_);
      std::erase(self->waiters_, w);
    }
  } leave{this, w};
  {
    std::lock_guard lock(mutex_);
    if (may_locked(t.seq_)) co_return true;
    ++pauses_;
    waiters_.push_back(w);
  }
  for (;;) {
    // An end posts a cancel to this timer; the short bound also covers an
    // end that came between the look and the wait.
    w->timer.expires_at(std::min(deadline, Clock::now() + std::chrono::milliseconds(100)));
    co_await w->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return false;
    {
      std::lock_guard lock(mutex_);
      if (may_locked(t.seq_)) co_return true;
    }
    if (Clock::now() >= deadline) co_return false;
  }
}

std::size_t Arrivals::bytes() const {
  std::lock_guard lock(mutex_);
  return total_;
}

std::size_t Arrivals::pauses() const {
  std::lock_guard lock(mutex_);
  return pauses_;
}

}  // namespace davrel::pg
