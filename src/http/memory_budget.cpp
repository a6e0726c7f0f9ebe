#include "http/memory_budget.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace davrel::http {

namespace asio = boost::asio;

struct MemoryBudget::Waiter {
  std::shared_ptr<Account> account;
  std::size_t n = 0;
  asio::any_io_executor executor;
  bool pauses_client = false;
  // Guarded by the budget's mutex.
  asio::steady_timer* timer = nullptr;
  bool granted = false;
};

std::shared_ptr<MemoryBudget> MemoryBudget::create(MemoryBudgetOptions options) {
  return std::shared_ptr<MemoryBudget>(new MemoryBudget(options));
}

MemoryBudget::Account::Account(std::shared_ptr<MemoryBudget> budget, asio::any_io_executor executor,
                               std::function<void()> close)
    : budget_(std::move(budget)), executor_(std::move(executor)), close_(std::move(close)) {}

MemoryBudget::Account::~Account() {
  std::lock_guard lock(budget_->mutex_);
  budget_->used_ -= held_;
  std::erase(budget_->accounts_, this);
  budget_->grant_locked();
}

void MemoryBudget::Account::add(std::size_t n) {
  if (n == 0) return;
  std::lock_guard lock(budget_->mutex_);
  held_ += n;
  budget_->used_ += n;
}

void MemoryBudget::Account::release(std::size_t n) {
  if (n == 0) return;
  std::lock_guard lock(budget_->mutex_);
  n = std::min(n, held_);
  held_ -= n;
  budget_->used_ -= n;
  budget_->grant_locked();
}

void MemoryBudget::Account::progress() {
  std::lock_guard lock(budget_->mutex_);
  last_progress_ = Clock::now();
}

void MemoryBudget::Account::pause() {
  std::lock_guard lock(budget_->mutex_);
  ++paused_;
}

void MemoryBudget::Account::resume() {
  std::lock_guard lock(budget_->mutex_);
  --paused_;
  last_progress_ = Clock::now();
}

bool MemoryBudget::Account::shed() const {
  std::lock_guard lock(budget_->mutex_);
  return shed_;
}

std::shared_ptr<MemoryBudget::Account> MemoryBudget::open(asio::any_io_executor executor,
                                                          std::function<void()> close) {
  std::shared_ptr<Account> account(new Account(shared_from_this(), std::move(executor), std::move(close)));
  std::lock_guard lock(mutex_);
  accounts_.push_back(account.get());
  return account;
}

bool MemoryBudget::try_reserve(Account& account, std::size_t n) {
  std::lock_guard lock(mutex_);
  if (account.shed_ || !fits_locked(n)) return false;
  used_ += n;
  account.held_ += n;
  return true;
}

std::size_t MemoryBudget::used() const {
  std::lock_guard lock(mutex_);
  return used_;
}

std::size_t MemoryBudget::shed_count() const {
  std::lock_guard lock(mutex_);
  return shed_count_;
}

void MemoryBudget::grant_locked() {
  // Newest first (see the header).
  while (!waiters_.empty()) {
    auto& back = waiters_.back();
    if (!back->account->shed_ && !fits_locked(back->n)) break;
    auto w = std::move(back);
    waiters_.pop_back();
    if (!w->account->shed_) {
      used_ += w->n;
      w->account->held_ += w->n;
      w->granted = true;
    }
    asio::post(w->executor, [w, self = shared_from_this()] {
      std::lock_guard lock(self->mutex_);
      if (w->timer != nullptr) w->timer->cancel();
    });
  }
}

void MemoryBudget::shed_locked(std::size_t need) {
  std::size_t pending = 0;  // held by connections already being closed
  for (const Account* a : accounts_)
    if (a->shed_) pending += a->held_;
  auto fits_after = [&] { return used_ - pending + need <= options_.limit; };
  if (fits_after()) return;

  const auto now = Clock::now();
  std::vector<Account*> stale;
  for (Account* a : accounts_)
    if (!a->shed_ && a->paused_ == 0 && a->held_ > 0 && now - a->last_progress_ >= options_.shed_after)
      stale.push_back(a);
  std::sort(stale.begin(), stale.end(),
            [](const Account* x, const Account* y) { return x->last_progress_ < y->last_progress_; });
  for (Account* a : stale) {
    if (fits_after()) break;
    a->shed_ = true;
    pending += a->held_;
    ++shed_count_;
    asio::post(a->executor_, a->close_);
  }
}

asio::awaitable<bool> MemoryBudget::reserve(std::shared_ptr<Account> account, std::size_t n,
                                            Clock::time_point deadline, bool pauses_client) {
  if (try_reserve(*account, n)) co_return true;

  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  auto w = std::make_shared<Waiter>();
  w->account = account;
  w->n = n;
  w->executor = executor;
  w->pauses_client = pauses_client;
  {
    std::lock_guard lock(mutex_);
    if (account->shed_) co_return false;
    if (pauses_client) ++account->paused_;
    w->timer = &timer;
    waiters_.push_back(w);
    grant_locked();
  }
  // Leaves the line however the wait ends, the coroutine's destruction
  // included.
  struct Leave {
    MemoryBudget* budget;
    std::shared_ptr<Waiter> w;
    ~Leave() {
      std::lock_guard lock(budget->mutex_);
      std::erase(budget->waiters_, w);
      w->timer = nullptr;
      if (w->pauses_client) {
        --w->account->paused_;
        // Time spent waiting on the server is not the client's stall.
        w->account->last_progress_ = Clock::now();
      }
    }
  } leave{this, w};

  // Re-checked now and then: an account that holds bytes may become stale
  // (and so closable) while this one waits.
  const auto tick = std::clamp(options_.shed_after / 4, std::chrono::milliseconds(10),
                               std::chrono::milliseconds(250));
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (w->granted) co_return true;
      if (account->shed_ || Clock::now() >= deadline) co_return false;
      shed_locked(n);
    }
    timer.expires_at(std::min(deadline, Clock::now() + tick));
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace davrel::http
