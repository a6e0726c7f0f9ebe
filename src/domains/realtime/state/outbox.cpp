#include "domains/realtime/state/outbox.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace davrel::realtime {

namespace asio = boost::asio;

namespace {
thread_local WakeBatch* tl_batch = nullptr;
}  // namespace

WakeBatch::WakeBatch() : outer_(tl_batch) {
  if (!outer_) tl_batch = this;
}

WakeBatch::~WakeBatch() {
  if (outer_) return;  // the outer batch posts
  tl_batch = nullptr;
  for (auto& [ex, outboxes] : groups_)
    asio::post(ex, [all = std::move(outboxes)] {
      for (const auto& o : all) o->wake_.cancel();
    });
}

WakeBatch* WakeBatch::current() { return tl_batch; }

void WakeBatch::add(asio::any_io_executor ex, std::shared_ptr<Outbox> outbox) {
  for (auto& [e, outboxes] : groups_)
    if (e == ex) {
      outboxes.push_back(std::move(outbox));
      return;
    }
  groups_.emplace_back(std::move(ex), std::vector<std::shared_ptr<Outbox>>{std::move(outbox)});
}

Outbox::Outbox(asio::any_io_executor ex, OutboxLimits limits) : ex_(ex), limits_(limits), wake_(ex) {}

void Outbox::wake_locked() {
  if (!waiting_) return;
  waiting_ = false;
  if (auto* batch = WakeBatch::current()) return batch->add(ex_, shared_from_this());
  asio::post(ex_, [self = shared_from_this()] { self->wake_.cancel(); });
}

bool Outbox::push(Frame frame) {
  std::lock_guard lk(mu_);
  if (closed_) return false;
  if (queue_.size() >= limits_.max_frames || bytes_ + frame->size() > limits_.max_bytes) {
    const bool first = !overflowed_;
    overflowed_ = true;
    closed_ = true;
    queue_.clear();
    bytes_ = 0;
    wake_locked();
    if (first && overflow_hook_) asio::post(ex_, [self = shared_from_this()] { self->overflow_hook_(); });
    return false;
  }
  bytes_ += frame->size();
  queue_.push_back(std::move(frame));
  wake_locked();
  return true;
}

Frame Outbox::try_next() {
  std::lock_guard lk(mu_);
  if (queue_.empty()) return nullptr;
  Frame f = std::move(queue_.front());
  queue_.pop_front();
  bytes_ -= f->size();
  return f;
}

asio::awaitable<Frame> Outbox::next() {
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (!queue_.empty()) {
        Frame f = std::move(queue_.front());
        queue_.pop_front();
        bytes_ -= f->size();
        co_return f;
      }
      if (closed_) co_return nullptr;
      waiting_ = true;
    }
    // A push from another thread posts the cancel to this executor, which
    // runs only after this coroutine has suspended in the wait below.
    wake_.expires_at(asio::steady_timer::time_point::max());
    boost::system::error_code ec;
    co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

void Outbox::close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  wake_locked();
}

bool Outbox::overflowed() const {
  std::lock_guard lk(mu_);
  return overflowed_;
}

bool Outbox::closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

}  // namespace davrel::realtime
