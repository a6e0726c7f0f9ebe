#include "domains/realtime/state/fanout.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/utf8.hpp"
#include "domains/realtime/state/sequencer.hpp"

namespace davrel::realtime {

namespace asio = boost::asio;

namespace {

using Listeners = std::vector<std::pair<std::uint64_t, std::shared_ptr<Listener>>>;

struct Entry {
  std::shared_ptr<const Listeners> listeners = std::make_shared<const Listeners>();
  std::shared_ptr<nats::Subscription> sub;  // once subscribed
  bool removed = false;
};

// One pattern's subscription is shared by every socket of the instance, so
// its queue is larger than a single consumer's; it is still bounded.
constexpr nats::SubscribeOptions kSharedQueue{.max_messages = 65536, .max_bytes = 64u << 20};

}  // namespace

struct Fanout::State {
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<Entry>> entries;
  std::uint64_t next_id = 0;
};

Fanout Fanout::create() {
  Fanout f;
  f.s_ = std::make_shared<State>();
  return f;
}

namespace {

// The ordered events of one pattern's subscription (sequencer.hpp), and the
// timer that delivers what waited too long. Both coroutines that use it run
// on one strand.
struct Ordering {
  explicit Ordering(const asio::strand<asio::any_io_executor>& strand)
      : sequencer(Sequencer::Limits{}, Sequencer::Clock::now()), timer(strand, asio::steady_timer::time_point::max()) {}
  Sequencer sequencer;
  asio::steady_timer timer;
  bool ended = false;

  // Wakes the expiry loop earlier when something now waits for less long.
  void rearm() {
    auto due = sequencer.next_deadline();
    if (due && *due < timer.expiry()) timer.expires_at(*due);
  }
};

void hand_out(Fanout::State& s, const Entry& entry, const std::vector<Frame>& frames) {
  if (frames.empty()) return;
  std::shared_ptr<const Listeners> snapshot;
  {
    std::lock_guard lk(s.mu);
    snapshot = entry.listeners;
  }
  WakeBatch wakes;  // the writers woken below get one post per worker
  for (const auto& frame : frames)
    for (const auto& [id, l] : *snapshot) l->deliver(frame);
}

asio::awaitable<void> read_loop(std::shared_ptr<Fanout::State> s, std::shared_ptr<Entry> entry,
                                std::shared_ptr<nats::Subscription> sub, std::shared_ptr<Ordering> ordering) {
  for (;;) {
    auto m = co_await sub->next();
    if (!m) break;
    auto frame = std::make_shared<const std::string>(utf8::to_lossy(m->data));
    auto order = read_order(m->headers);
    if (!order) {
      hand_out(*s, *entry, {frame});
      continue;
    }
    hand_out(*s, *entry, ordering->sequencer.offer(*order, std::move(frame), Sequencer::Clock::now()));
    ordering->rearm();
  }
  ordering->ended = true;
  ordering->timer.cancel();
}

asio::awaitable<void> expiry_loop(std::shared_ptr<Fanout::State> s, std::shared_ptr<Entry> entry,
                                  std::shared_ptr<Ordering> ordering) {
  for (;;) {
    boost::system::error_code ec;
    co_await ordering->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ordering->ended) co_return;
    hand_out(*s, *entry, ordering->sequencer.expire(Sequencer::Clock::now()));
    auto due = ordering->sequencer.next_deadline();
    ordering->timer.expires_at(due ? *due : asio::steady_timer::time_point::max());
  }
}

}  // namespace

asio::awaitable<Registration> Fanout::add(const nats::Client& nats, std::string pattern,
                                          std::shared_ptr<Listener> listener) const {
  std::shared_ptr<Entry> entry;
  bool first = false;
  Registration reg{pattern, 0};
  {
    std::lock_guard lk(s_->mu);
    auto& slot = s_->entries[pattern];
    if (!slot) {
      slot = std::make_shared<Entry>();
      first = true;
    }
    entry = slot;
    reg.id = ++s_->next_id;
    auto copy = std::make_shared<Listeners>(*entry->listeners);
    copy->emplace_back(reg.id, std::move(listener));
    entry->listeners = std::move(copy);
  }
  if (!first) co_return reg;

  auto sub = co_await nats.subscribe(pattern, kSharedQueue);
  std::shared_ptr<nats::Subscription> owned;
  bool gone = false;
  {
    std::lock_guard lk(s_->mu);
    if (!sub) {
      // Silent for now; the next first registration tries again.
      if (!entry->removed) {
        auto it = s_->entries.find(pattern);
        if (it != s_->entries.end() && it->second == entry) s_->entries.erase(it);
        entry->removed = true;
      }
      co_return reg;
    }
    owned = std::make_shared<nats::Subscription>(std::move(*sub));
    gone = entry->removed;
    if (!gone) entry->sub = owned;
  }
  if (gone) {
    owned->close();
    co_return reg;
  }
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto ordering = std::make_shared<Ordering>(strand);
  asio::co_spawn(strand, read_loop(s_, entry, owned, ordering), asio::detached);
  asio::co_spawn(strand, expiry_loop(s_, entry, ordering), asio::detached);
  co_return reg;
}

void Fanout::remove(const Registration& r) const {
  std::shared_ptr<nats::Subscription> to_close;
  {
    std::lock_guard lk(s_->mu);
    auto it = s_->entries.find(r.pattern);
    if (it == s_->entries.end()) return;
    auto& entry = it->second;
    auto copy = std::make_shared<Listeners>();
    copy->reserve(entry->listeners->size());
    for (const auto& p : *entry->listeners)
      if (p.first != r.id) copy->push_back(p);
    if (copy->size() == entry->listeners->size()) return;
    if (copy->empty()) {
      entry->removed = true;
      to_close = std::move(entry->sub);
      entry->listeners = std::move(copy);
      s_->entries.erase(it);
    } else {
      entry->listeners = std::move(copy);
    }
  }
  if (to_close) to_close->close();
}

void Fanout::close_all() const {
  std::vector<std::shared_ptr<nats::Subscription>> to_close;
  {
    std::lock_guard lk(s_->mu);
    for (auto& [pattern, entry] : s_->entries) {
      entry->removed = true;
      if (entry->sub) to_close.push_back(std::move(entry->sub));
    }
    s_->entries.clear();
  }
  for (auto& sub : to_close) sub->close();
}

std::size_t Fanout::subscriptions() const {
  std::lock_guard lk(s_->mu);
  std::size_t n = 0;
  for (const auto& [p, e] : s_->entries)
    if (e->sub) ++n;
  return n;
}

}  // namespace davrel::realtime
