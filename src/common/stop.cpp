#include "common/stop.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>


namespace davrel {

namespace asio = boost::asio;

// `action` and `fired` are touched on `ex` only.
struct Stopper::Entry {
  explicit Entry(asio::any_io_executor e) : ex(std::move(e)) {}
  asio::any_io_executor ex;
  std::function<void()> action;
  bool fired = false;
};

std::shared_ptr<Stopper> Stopper::create() { return std::shared_ptr<Stopper>(new Stopper()); }

void Stopper::stop() {
  std::vector<std::shared_ptr<Entry>> all;
  {
    std::lock_guard lock(mu_);
    if (stopping_.exchange(true, std::memory_order_acq_rel)) return;
    all.assign(entries_.begin(), entries_.end());
    if (entries_.empty()) wake_waiters_locked();
  }
  for (const auto& e : all) fire(e);
}

void Stopper::fire(const std::shared_ptr<Entry>& e) {
  // A weak reference: once the task's watch is gone, its action (which
  // refers to the task) must not run.
  asio::post(e->ex, [w = std::weak_ptr<Entry>(e)] {
    auto entry = w.lock();
    if (!entry || entry->fired) return;
    entry->fired = true;
    if (auto action = std::move(entry->action)) action();
  });
}

Stopper::Watch Stopper::watch(asio::any_io_executor ex) {
  auto entry = std::make_shared<Entry>(std::move(ex));
  bool late = false;
  {
    std::lock_guard lock(mu_);
    entries_.insert(entry);
    late = stopping();
  }
  if (late) fire(entry);
  return Watch(shared_from_this(), std::move(entry));
}

void Stopper::remove(const std::shared_ptr<Entry>& e) {
  // By key, not by a look through every entry: a server holding thousands
  // of WebSockets removes one watch per socket that ends.
  std::lock_guard lock(mu_);
  entries_.erase(e);
  if (entries_.empty() && stopping()) wake_waiters_locked();
}

std::size_t Stopper::active() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

void Stopper::wake_waiters_locked() {
  for (auto& t : waiters_) asio::post(t->get_executor(), [t] { t->cancel(); });
  waiters_.clear();
}

asio::awaitable<void> Stopper::drained() {
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                    asio::steady_timer::time_point::max());
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stopping() && entries_.empty()) co_return;
      waiters_.push_back(timer);
    }
    // The wake-up is posted to this executor, so it runs after the wait
    // below has started: it cannot be missed.
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    timer->expires_at(asio::steady_timer::time_point::max());
  }
}

Stopper::Watch& Stopper::Watch::operator=(Watch&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::move(other.owner_);
    entry_ = std::move(other.entry_);
  }
  return *this;
}

Stopper::Watch::~Watch() { release(); }

void Stopper::Watch::release() {
  if (!owner_) return;
  auto owner = std::move(owner_);
  auto entry = std::move(entry_);
  entry->action = nullptr;  // what it refers to may go now
  owner->remove(entry);
}

void Stopper::Watch::on_stop(std::function<void()> action) {
  if (!entry_) return;
  if (entry_->fired) {
    action();
    return;
  }
  entry_->action = std::move(action);
}

bool Stopper::Watch::stopping() const { return owner_ && owner_->stopping(); }

}  // namespace davrel
