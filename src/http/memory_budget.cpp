#include "http/memory_budget.hpp"

#include "common/logging.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdlib>
#include <malloc.h>

namespace davrel::http {

namespace asio = boost::asio;

namespace {

std::int64_t ticks(MemoryBudget::Clock::time_point t) { return t.time_since_epoch().count(); }
MemoryBudget::Clock::time_point from_ticks(std::int64_t n) {
  return MemoryBudget::Clock::time_point(MemoryBudget::Clock::duration(n));
}

}  // namespace

struct MemoryBudget::Waiter {
  std::shared_ptr<Account> account;
  std::size_t n = 0;
  asio::any_io_executor executor;
  // Guarded by the budget's mutex.
  asio::steady_timer* timer = nullptr;
  bool granted = false;
  bool done = false;  // left the line (granted or refused)
};

std::shared_ptr<MemoryBudget> MemoryBudget::create(MemoryBudgetOptions options) {
  return std::shared_ptr<MemoryBudget>(new MemoryBudget(std::move(options)));
}

MemoryBudget::MemoryBudget(MemoryBudgetOptions options) : options_(std::move(options)) {
  if (options_.tick.count() <= 0)
    options_.tick = std::clamp(options_.shed_after / 4, std::chrono::milliseconds(10), std::chrono::milliseconds(250));
  last_trim_ = now();
  // A thread of its own: giving memory back to the system takes the
  // allocator's locks for a while, which no I/O thread should wait on.
  if (options_.start_monitor) monitor_ = std::thread([this] { monitor_loop(); });
}

MemoryBudget::~MemoryBudget() {
  {
    std::lock_guard lock(monitor_mutex_);
    stopping_ = true;
  }
  monitor_cv_.notify_all();
  if (monitor_.joinable()) {
    // The monitor may drop the last account, and so the budget, itself.
    if (monitor_.get_id() == std::this_thread::get_id())
      monitor_.detach();
    else
      monitor_.join();
  }
}

// ------------------------------------------------------------- accounts

MemoryBudget::Account::Account(Key, std::shared_ptr<MemoryBudget> budget, std::weak_ptr<Peer> peer)
    : budget_(std::move(budget)),
      peer_(std::move(peer)),
      last_progress_(ticks(budget_->now())) {}

MemoryBudget::Account::~Account() {
  auto& b = *budget_;
  if (counted_draining_ != 0) b.draining_.fetch_sub(counted_draining_);
  if (auto h = held_.load(); h != 0) b.used_.fetch_sub(h);
  {
    std::lock_guard lock(b.accounts_mutex_);
    auto it = std::find_if(b.accounts_.begin(), b.accounts_.end(), [this](const auto& e) { return e.first == this; });
    if (it != b.accounts_.end()) {
      *it = std::move(b.accounts_.back());
      b.accounts_.pop_back();
    }
  }
  if (b.has_waiters()) {
    std::lock_guard lock(b.mutex_);
    b.grant_locked();
  }
}

void MemoryBudget::Account::add(std::size_t n) {
  if (n == 0) return;
  held_.fetch_add(n, std::memory_order_relaxed);
  budget_->used_.fetch_add(n, std::memory_order_relaxed);
  charged_.store(true, std::memory_order_relaxed);
  sync_draining();
}

void MemoryBudget::Account::sync_draining() {
  const std::size_t target = draining_ ? held_.load(std::memory_order_relaxed) : 0;
  if (target > counted_draining_)
    budget_->draining_.fetch_add(target - counted_draining_, std::memory_order_relaxed);
  else if (target < counted_draining_)
    budget_->draining_.fetch_sub(counted_draining_ - target, std::memory_order_relaxed);
  counted_draining_ = target;
}

void MemoryBudget::Account::release(std::size_t n) {
  if (n == 0) return;
  n = std::min(n, held_.load(std::memory_order_relaxed));
  held_.fetch_sub(n, std::memory_order_relaxed);
  sync_draining();
  budget_->used_.fetch_sub(n, std::memory_order_acq_rel);
  if (budget_->has_waiters()) {
    std::lock_guard lock(budget_->mutex_);
    budget_->grant_locked();
  }
}

void MemoryBudget::Account::busy_end() {
  busy_.fetch_sub(1, std::memory_order_relaxed);
  restart();
}

void MemoryBudget::Account::restart() {
  const auto now = budget_->now();
  last_progress_.store(ticks(now), std::memory_order_relaxed);
  // A count that started within the last window goes on: the client is
  // taking its bytes, and its requests may come faster than the monitor
  // looks. An older one starts again, so that the time the client spent
  // asking for nothing is not held against it; under pressure it starts
  // now, not at the next sample, which the next request would put off again.
  if (!rebase_ && now - from_ticks(credited_at_) < budget_->options_.shed_after) return;
  if (budget_->under_pressure()) {
    if (auto peer = peer_.lock()) {
      if (auto unsent = peer->unsent()) {
        const std::size_t out = sent_ > *unsent ? sent_ - *unsent : 0;
        credited_ = out + received_;
        credited_out_ = out;
        credited_at_ = ticks(now);
        rebase_ = false;
        return;
      }
    }
  }
  rebase_ = true;
}

void MemoryBudget::Account::sample() {
  if (shed()) return;
  auto peer = peer_.lock();
  if (!peer) return;
  std::optional<std::size_t> unsent = peer->unsent();
  if (!unsent) return;
  const std::size_t out = sent_ > *unsent ? sent_ - *unsent : 0;
  const std::size_t moved = out + received_;
  const auto now = budget_->now();
  if (rebase_) {
    // The count starts here: what moved before (or the time since the last
    // mark, which may lie long before this pressure) is not held against
    // the client.
    rebase_ = false;
    credited_ = moved;
    credited_out_ = out;
    credited_at_ = ticks(now);
    return;
  }
  const auto& o = budget_->options_;
  // Waiting on the server, it has nothing to take: not a sign against it.
  const bool may_demote = busy_.load(std::memory_order_relaxed) == 0;
  if (moved <= credited_) {
    if (may_demote && now - from_ticks(last_progress_.load(std::memory_order_relaxed)) >= o.shed_after)
      set_draining(false);
    return;
  }
  // At least the minimum rate since the count started (over a window at
  // least). An empty send queue proves nothing: an HTTP/2 client that keeps
  // its window shut leaves the answers in the server, not in the kernel,
  // and takes only the control frames.
  const auto since = std::max<Clock::duration>(now - from_ticks(credited_at_), o.shed_after);
  const auto need = static_cast<std::size_t>(
      static_cast<double>(o.min_drain_rate) * std::chrono::duration<double>(since).count());
  if (moved - credited_ >= need) {
    // Only bytes the client takes make what the connection holds go away:
    // a body sent at a fair rate is progress, but it grows what is held
    // until its end, so it counts against the limit, not the larger bound.
    const bool took = out >= credited_out_ && out - credited_out_ >= need;
    if (took || may_demote) set_draining(took);
    credited_ = moved;
    credited_out_ = out;
    credited_at_ = ticks(now);
    last_progress_.store(ticks(now), std::memory_order_relaxed);
  } else if (may_demote && now - from_ticks(last_progress_.load(std::memory_order_relaxed)) >= o.shed_after) {
    set_draining(false);
  }
}

void MemoryBudget::Account::set_draining(bool on) {
  draining_ = on;
  sync_draining();
}

std::shared_ptr<MemoryBudget::Account> MemoryBudget::open(std::weak_ptr<Peer> peer) {
  auto account = std::make_shared<Account>(Account::Key{}, shared_from_this(), std::move(peer));
  std::lock_guard lock(accounts_mutex_);
  accounts_.emplace_back(account.get(), account);
  return account;
}

// ------------------------------------------------------------- the line

bool MemoryBudget::try_charge(Account& account, std::size_t n) {
  if (account.shed()) return false;
  // Nobody passes a waiter.
  if (has_waiters()) return false;
  auto used = used_.load(std::memory_order_relaxed);
  do {
    if (!fits(used, n)) return false;
  } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_acq_rel));
  account.held_.fetch_add(n, std::memory_order_relaxed);
  account.charged_.store(true, std::memory_order_relaxed);
  account.sync_draining();
  return true;
}

void MemoryBudget::wake(const std::shared_ptr<Waiter>& w) {
  w->done = true;
  asio::post(w->executor, [w, self = shared_from_this()] {
    std::lock_guard lock(self->mutex_);
    if (w->timer != nullptr) w->timer->cancel();
  });
}

void MemoryBudget::grant_locked() {
  // First come, first served: the head waits until it fits, and those
  // behind it wait with it.
  while (!waiters_.empty()) {
    auto& front = waiters_.front();
    if (!front->account->shed()) {
      auto used = used_.load(std::memory_order_relaxed);
      if (!fits(used, front->n)) break;
      used_.fetch_add(front->n, std::memory_order_acq_rel);
      front->account->held_.fetch_add(front->n, std::memory_order_relaxed);
      front->granted = true;
    }
    auto w = std::move(front);
    waiters_.pop_front();
    waiting_.fetch_sub(1, std::memory_order_relaxed);
    wake(w);
  }
}

asio::awaitable<bool> MemoryBudget::charge(std::shared_ptr<Account> account, std::size_t n,
                                           Clock::time_point deadline, bool busy) {
  if (try_charge(*account, n)) co_return true;

  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  auto w = std::make_shared<Waiter>();
  w->account = account;
  w->n = n;
  w->executor = executor;
  {
    std::lock_guard lock(mutex_);
    if (account->shed()) co_return false;
    w->timer = &timer;
    waiters_.push_back(w);
    waiting_.fetch_add(1, std::memory_order_relaxed);
    grant_locked();
  }
  if (busy) account->busy_begin();
  // Leaves the line however the wait ends, the coroutine's destruction
  // included.
  struct Leave {
    MemoryBudget* budget;
    std::shared_ptr<Waiter> w;
    bool busy;
    ~Leave() {
      {
        std::lock_guard lock(budget->mutex_);
        w->timer = nullptr;
        if (!w->done) {
          std::erase(budget->waiters_, w);
          budget->waiting_.fetch_sub(1, std::memory_order_relaxed);
          // The head may have been this one.
          budget->grant_locked();
        }
      }
      if (busy) w->account->busy_end();
    }
  } leave{this, w, busy};

  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (w->granted) break;
      if (w->done || account->shed() || Clock::now() >= deadline) co_return false;
    }
    // Woken when granted or refused; the bound re-checks the deadline and
    // the account's fate meanwhile.
    timer.expires_at(std::min(deadline, Clock::now() + options_.tick));
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  // Granted on another thread: counted among the draining bytes here.
  account->charged_.store(true, std::memory_order_relaxed);
  account->sync_draining();
  co_return true;
}

// ------------------------------------------------------------- the monitor

void MemoryBudget::tick() {
  const auto now = this->now();
  const auto used = used_.load(std::memory_order_acquire);
  peak_since_trim_ = std::max(peak_since_trim_, used);

  // What must go: what is held over the limit, and room for the whole
  // line (not only its head), so that a line that grows as fast as stale
  // connections take room is drained rather than left to time out.
  std::size_t need = over_by(used);
  {
    std::lock_guard lock(mutex_);
    grant_locked();
    if (!waiters_.empty()) {
      const auto now_used = used_.load(std::memory_order_acquire);
      const auto room = options_.limit - std::min(stuck(now_used), options_.limit);
      std::size_t line = 0;
      for (const auto& w : waiters_) line += w->n;
      if (line > room) need = std::max(need, line - room);
    }
  }

  if (need == 0) {
    pressure_since_.reset();
    // Pressure is over: what the allocator keeps of it goes back to the
    // system (glibc keeps freed heap memory for reuse, and a burst of large
    // answers would otherwise stay resident for good).
    if ((pressed_since_trim_ || peak_since_trim_ > options_.limit / 2) && used < options_.limit / 4 &&
        now - last_trim_ >= std::chrono::seconds(5)) {
      hand_back_freed_memory(options_.on_each_worker);
      trim_count_.fetch_add(1, std::memory_order_relaxed);
      last_trim_ = now;
      peak_since_trim_ = used;
      pressed_since_trim_ = false;
    }
    return;
  }
  pressed_since_trim_ = true;
  const bool started = !pressure_since_;
  if (started) pressure_since_ = now;
  // A connection is judged only after a whole window of samples under
  // this pressure.
  const auto judged_from = *pressure_since_;

  std::vector<std::shared_ptr<Account>> looked_at;
  {
    std::lock_guard lock(accounts_mutex_);
    looked_at.reserve(accounts_.size());
    // Those that hold bytes, and those charged since the last look: a
    // client whose answers go as fast as they are built holds bytes only
    // now and then, and is seen draining only if sampled.
    for (auto& [raw, weak] : accounts_) {
      const bool charged = raw->charged_.exchange(false, std::memory_order_relaxed);
      if (charged || raw->held_.load(std::memory_order_relaxed) != 0)
        if (auto a = weak.lock()) looked_at.push_back(std::move(a));
    }
  }

  std::size_t pending = 0;  // held by connections already being closed
  std::vector<Account*> stale;
  for (auto& a : looked_at) {
    if (a->shed()) {
      pending += a->held();
      continue;
    }
    // Closing one that holds nothing, or whose handler runs, makes no room.
    if (a->held() == 0 || a->busy_.load(std::memory_order_relaxed) > 0) continue;
    const auto last = std::max(from_ticks(a->last_progress_.load(std::memory_order_relaxed)), judged_from);
    if (now - last >= options_.shed_after) stale.push_back(a.get());
  }
  // The largest holders first: the fewest connections closed for the room.
  std::sort(stale.begin(), stale.end(), [](const Account* x, const Account* y) { return x->held() > y->held(); });
  bool any = false;
  for (Account* a : stale) {
    if (pending >= need) break;
    a->shed_.store(true, std::memory_order_release);
    pending += a->held();
    // Looked up only when something is closed: the lookup takes a lock
    // every worker shares.
    logging::get(logging::kServerTarget)
        ->debug("memory pressure: closing a connection that holds {} bytes and took too little for {} ms",
                a->held(),
                std::chrono::duration_cast<std::chrono::milliseconds>(
                    now - from_ticks(a->last_progress_.load(std::memory_order_relaxed)))
                    .count());
    shed_count_.fetch_add(1, std::memory_order_relaxed);
    // The peer is let go on its own executor too: the last reference may
    // be this one.
    if (auto p = a->peer_.lock()) {
      auto ex = p->executor();
      asio::post(ex, [p = std::move(p)] { p->close_now(); });
    }
    any = true;
  }
  if (any) {
    // Their waiters leave the line.
    std::lock_guard lock(mutex_);
    grant_locked();
  }
  // Fresh samples for the next look; at the start of the pressure every
  // count starts afresh. Busy ones are asked too: one may be seen draining
  // while it waits on the server (most of the time, for a client whose
  // every request waits in line), but never the contrary.
  for (auto& a : looked_at) {
    if (a->shed()) continue;
    auto peer = a->peer_.lock();
    if (!peer) continue;  // nothing to ask
    auto ex = peer->executor();
    asio::post(ex, [w = std::weak_ptr<Account>(a), peer = std::move(peer), started] {
      if (auto p = w.lock()) {
        if (started) p->rebase_ = true;
        p->sample();
      }
    });
  }
  // Under a lasting pressure from clients that take nothing, what the
  // connections closed for it held goes back to the system too, now and
  // then: the process would otherwise stay at the peak of every thread's
  // heap. Not while nobody is closed: a trim takes tens of milliseconds
  // with a large heap, stalling the allocator on every worker, and the
  // pages it gives back are faulted in again by the next answers.
  if (any) shed_since_trim_ = true;
  if (shed_since_trim_ && now - last_trim_ >= std::chrono::seconds(2)) {
    malloc_trim(0);
    trim_count_.fetch_add(1, std::memory_order_relaxed);
    last_trim_ = now;
    shed_since_trim_ = false;
  }
}

void MemoryBudget::monitor_loop() {
  std::unique_lock lock(monitor_mutex_);
  while (!stopping_) {
    lock.unlock();
    tick();
    lock.lock();
    monitor_cv_.wait_for(lock, options_.tick, [this] { return stopping_; });
  }
}

namespace {
// The trim threshold keep_freed_memory_for_reuse set; 0 while glibc's own
// (which adjusts itself, and which a mallopt call would fix for good).
std::atomic<int> kept_trim_threshold{0};
}  // namespace

void keep_freed_memory_for_reuse() {
  constexpr int kMiB = 1024 * 1024;
  mallopt(M_MMAP_THRESHOLD, 32 * kMiB);
  // The heaps of the threads' arenas are at most 64 MiB each, and only
  // free() hands back the top of one (malloc_trim does not): past this, or
  // never (hand_back_freed_memory lowers it for a moment).
  mallopt(M_TRIM_THRESHOLD, 32 * kMiB);
  kept_trim_threshold.store(32 * kMiB, std::memory_order_relaxed);
}

void hand_back_freed_memory(const std::function<std::size_t(std::function<void()>)>& on_each_worker,
                            std::chrono::milliseconds wait) {
  const int kept = kept_trim_threshold.load(std::memory_order_relaxed);
  if (kept != 0 && on_each_worker) {
    struct Done {
      std::mutex mutex;
      std::condition_variable cv;
      std::size_t count = 0;
    };
    auto done = std::make_shared<Done>();
    // glibc's default threshold. Honest answers freed meanwhile on other
    // workers trim their heaps too, and fault their pages in again once:
    // a cost paid once a pressure is over, not per request.
    mallopt(M_TRIM_THRESHOLD, 128 * 1024);
    const auto posted = on_each_worker([done] {
      // Large enough to be freed into the arena rather than a per-thread
      // cache, which is what makes free() trim the arena's top.
      constexpr std::size_t kBlock = 256 * 1024;
      // (Through a volatile pointer: a compiler may drop a malloc whose
      // block nobody uses, and its free with it.)
      void* volatile block = std::malloc(kBlock);
      std::free(block);
      std::lock_guard lock(done->mutex);
      ++done->count;
      done->cv.notify_all();
    });
    {
      std::unique_lock lock(done->mutex);
      done->cv.wait_for(lock, wait, [&] { return done->count >= posted; });
    }
    mallopt(M_TRIM_THRESHOLD, kept);
  }
  malloc_trim(0);
}

}  // namespace davrel::http
