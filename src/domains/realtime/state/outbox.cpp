#include "domains/realtime/state/outbox.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>

#include "common/client_executor.hpp"

namespace davrel::realtime {

namespace asio = boost::asio;

namespace {
thread_local WakeBatch* tl_batch = nullptr;
}  // namespace

std::shared_ptr<const WireFrame> WireFrame::text(std::string_view payload) {
  // RFC 6455 5.2: FIN and opcode 1 (text), then the length in 7 bits, or
  // 126 and 16 bits, or 127 and 64 bits, in network order; no mask.
  const std::uint64_t n = payload.size();
  std::string bytes;
  std::uint8_t header = 2;
  if (n >= 126) header = n <= 0xFFFF ? 4 : 10;
  bytes.resize(header + payload.size());
  auto* p = reinterpret_cast<unsigned char*>(bytes.data());
  p[0] = 0x81;
  if (header == 2) {
    p[1] = static_cast<unsigned char>(n);
  } else if (header == 4) {
    p[1] = 126;
    p[2] = static_cast<unsigned char>(n >> 8);
    p[3] = static_cast<unsigned char>(n);
  } else {
    p[1] = 127;
    for (int i = 0; i < 8; ++i) p[2 + i] = static_cast<unsigned char>(n >> (8 * (7 - i)));
  }
  if (!payload.empty()) std::char_traits<char>::copy(bytes.data() + header, payload.data(), payload.size());
  return std::make_shared<const WireFrame>(std::move(bytes), header);
}

WakeBatch::WakeBatch() : outer_(tl_batch) {
  if (!outer_) tl_batch = this;
}

namespace {

// The writers one handler wakes before it lets the executor's other work
// (a request, a read that completed) run: a fanned-out event wakes
// thousands of writers on one worker, which would otherwise hold it for all
// of their writes at once.
constexpr std::size_t kWakesPerTurn = 128;

void wake_from(asio::any_io_executor ex, std::shared_ptr<std::vector<std::shared_ptr<Outbox>>> all,
               std::size_t from, bool paced);

}  // namespace

struct WakeBatch::Access {
  static void ready(Outbox& o) { o.ready(); }
  static void run_paced(Outbox& o) { o.run_paced(); }
};

namespace {

// `paced`: the writers were deferred to their pace already and are due.
void wake_from(asio::any_io_executor ex, std::shared_ptr<std::vector<std::shared_ptr<Outbox>>> all,
               std::size_t from, bool paced) {
  const std::size_t to = std::min(all->size(), from + kWakesPerTurn);
  for (std::size_t i = from; i < to; ++i) {
    if (paced)
      WakeBatch::Access::run_paced(*(*all)[i]);
    else
      WakeBatch::Access::ready(*(*all)[i]);
  }
  // The rest goes behind what is queued meanwhile.
  if (to < all->size())
    asio::post(ex, [ex, all = std::move(all), to, paced]() mutable { wake_from(ex, std::move(all), to, paced); });
}

}  // namespace

WakeBatch::~WakeBatch() {
  if (outer_) return;  // the outer batch posts
  tl_batch = nullptr;
  for (auto& g : groups_) {
    auto all = std::make_shared<std::vector<std::shared_ptr<Outbox>>>(std::move(g.outboxes));
    asio::post(g.ex, [ex = g.ex, all = std::move(all)]() mutable { wake_from(ex, std::move(all), 0, false); });
  }
}

WakeBatch* WakeBatch::current() { return tl_batch; }

void WakeBatch::add(asio::any_io_executor ex, const void* context, std::shared_ptr<Outbox> outbox) {
  for (auto& g : groups_)
    if (g.context == context) {
      g.outboxes.push_back(std::move(outbox));
      return;
    }
  groups_.push_back(Group{context, std::move(ex), {std::move(outbox)}});
}

struct Pacer::Timer {
  // On the worker's plain executor: a socket's carries that socket's client
  // slot, which the timer outlives.
  explicit Timer(const asio::any_io_executor& ex) : timer(plain(ex)) {}
  static asio::any_io_executor plain(const asio::any_io_executor& ex) {
    if (const auto* c = ex.target<ClientIoExecutor>()) return c->inner();
    return ex;
  }
  asio::steady_timer timer;
  bool armed = false;
  std::chrono::steady_clock::time_point at{};
};

Pacer::Pacer(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}
Pacer::~Pacer() = default;

void Pacer::shutdown() {
  // The writers deferred hold their sockets: they go before the context.
  waiting_.clear();
  timer_.reset();
}

namespace {
// A writer due this close to the time the timer fires goes with the others
// then, not on a wake-up of its own.
constexpr auto kPaceSlack = std::chrono::milliseconds(1);
bool later(const Pacer::Deferred& a, const Pacer::Deferred& b) { return a.due > b.due; }
}  // namespace

void Pacer::defer(const asio::any_io_executor& ex, std::shared_ptr<Outbox> outbox,
                  std::chrono::steady_clock::time_point due, std::uint64_t gen) {
  waiting_.push_back(Deferred{due, std::move(outbox), gen});
  std::push_heap(waiting_.begin(), waiting_.end(), later);
  if (!timer_) timer_ = std::make_unique<Timer>(ex);
  arm();
}

void Pacer::arm() {
  if (waiting_.empty()) return;
  const auto due = waiting_.front().due;
  if (timer_->armed && timer_->at <= due) return;
  timer_->armed = true;
  timer_->at = due;
  timer_->timer.expires_at(due);  // a wait armed for later ends, aborted
  timer_->timer.async_wait([this](boost::system::error_code ec) {
    if (ec) return;  // brought forward, or the context goes away
    timer_->armed = false;
    // Those due now, at once; the others (a longer pace) stay for their time.
    const auto until = std::chrono::steady_clock::now() + kPaceSlack;
    auto all = std::make_shared<std::vector<std::shared_ptr<Outbox>>>();
    while (!waiting_.empty() && waiting_.front().due <= until) {
      std::pop_heap(waiting_.begin(), waiting_.end(), later);
      auto& d = waiting_.back();
      if (d.outbox->deferred_ && d.outbox->defer_gen_ == d.gen) all->push_back(std::move(d.outbox));
      waiting_.pop_back();
    }
    arm();
    if (!all->empty()) wake_from(timer_->timer.get_executor(), std::move(all), 0, true);
  });
}

void Outbox::run_paced() {
  deferred_ = false;
  const auto now = std::chrono::steady_clock::now();
  std::size_t waiting = 0;
  {
    std::lock_guard lk(mu_);
    waiting = queue_.size();
  }
  // More than two frames per least pace came while the writer waited: a
  // dense stream (every user's presence in a storm), written less often;
  // otherwise the least pace again. A stream up to twice as fast as the
  // least pace keeps it, so that a busy channel's events are not held back
  // further by the waits its own deferrals cause.
  if (2 * static_cast<std::size_t>((now - last_take_) / limits_.pace) < waiting)
    pace_ = std::min(pace_ * 2, std::max(limits_.max_pace, limits_.pace));
  else
    pace_ = limits_.pace;
  last_take_ = now;
  run_ready_hook();
}

Outbox::Outbox(asio::any_io_executor ex, OutboxLimits limits)
    : ex_(std::move(ex)), context_(&asio::query(ex_, asio::execution::context)), limits_(limits), pace_(limits.pace) {
  if (limits_.pace.count() > 0) pacer_ = &asio::use_service<Pacer>(asio::query(ex_, asio::execution::context));
}

void Outbox::ready() {
  if (pacer_) {
    // The writer takes what waits as soon as it is woken: the time of its
    // wake-up stands for that of its take, and the clock is read once.
    const auto now = std::chrono::steady_clock::now();
    const auto due = last_take_ + pace_;
    if (now < due) {
      deferred_ = true;
      return pacer_->defer(ex_, shared_from_this(), due, ++defer_gen_);
    }
    pace_ = limits_.pace;
    last_take_ = now;
  }
  run_ready_hook();
}

void Outbox::hurry() {
  if (!pacer_ || pace_ == limits_.pace) return;
  pace_ = limits_.pace;
  if (deferred_) pacer_->defer(ex_, shared_from_this(), last_take_ + pace_, ++defer_gen_);
}

void Outbox::wake_locked() {
  if (!idle_) return;
  idle_ = false;
  if (auto* batch = WakeBatch::current()) return batch->add(ex_, context_, shared_from_this());
  asio::post(ex_, [self = shared_from_this()] { self->ready(); });
}

bool Outbox::push(Frame frame) {
  std::lock_guard lk(mu_);
  if (closed_) return false;
  if (bytes_ + frame->size() > limits_.max_bytes) {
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

Outbox::Taken Outbox::take(std::vector<Frame>& into, std::size_t max_bytes, std::size_t max_frames) {
  std::lock_guard lk(mu_);
  Taken t;
  std::size_t bytes = 0;
  while (!queue_.empty() && into.size() < max_frames) {
    const std::size_t n = queue_.front()->size();
    if (t.frames > 0 && bytes + n > max_bytes) break;
    bytes += n;
    into.push_back(std::move(queue_.front()));
    queue_.pop_front();
    ++t.frames;
  }
  bytes_ -= bytes;
  if (queue_.empty()) {
    t.closed = closed_;
    idle_ = t.frames == 0 && !closed_;
  }
  return t;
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

std::size_t Outbox::bytes() const {
  std::lock_guard lk(mu_);
  return bytes_;
}

}  // namespace davrel::realtime
