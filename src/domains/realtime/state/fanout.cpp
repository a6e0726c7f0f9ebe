#include "domains/realtime/state/fanout.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <iterator>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/utf8.hpp"
#include "domains/realtime/state/listener_set.hpp"
#include "domains/realtime/state/sequencer.hpp"

namespace davrel::realtime {

namespace asio = boost::asio;

namespace {

struct Entry {
  // The registered listeners (guarded by State::mu, as the two below).
  ListenerSet listeners;
  std::shared_ptr<nats::Subscription> sub;  // once subscribed
  bool removed = false;
  // Ordered events released for this pattern and not yet handed out, and
  // whether a thread is handing them out (guarded by State::order_mu).
  std::deque<Frame> released;
  bool handing_out = false;
};

// One pattern's subscription is shared by every socket of the instance, so
// its queue is larger than a single consumer's; it is still bounded.
constexpr nats::SubscribeOptions kSharedQueue{.max_messages = 65536, .max_bytes = 64u << 20};
// The most messages handed out under one set of wake-ups (see read_loop).
constexpr std::size_t kDrainMessages = 32;

}  // namespace

struct Fanout::State {
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<Entry>> entries;
  std::uint64_t next_id = 0;

  // The ordered events of every subscription of the instance go through
  // one sequencer, so that its bounds are the instance's; each
  // subscription is one of its sources.
  std::mutex order_mu;
  Sequencer sequencer;  // guarded by order_mu, as the two below
  std::unordered_map<Sequencer::Source, std::shared_ptr<Entry>> sources;
  // The timer of the coroutine that delivers what waited too long, while
  // one runs (it owns the timer).
  std::weak_ptr<asio::steady_timer> expiry;
};

Fanout Fanout::create(const Sequencer::Limits& order_limits) {
  Fanout f;
  f.s_ = std::make_shared<State>();
  f.s_->sequencer = Sequencer(order_limits);
  return f;
}

namespace {

void hand_out(Fanout::State& s, Entry& entry, const std::vector<Frame>& frames) {
  if (frames.empty()) return;
  ListenerSet::Snapshot snapshot;
  {
    std::lock_guard lk(s.mu);
    snapshot = entry.listeners.snapshot();
  }
  WakeBatch wakes;  // the writers woken below get one post per worker
  for (const auto& frame : frames) ListenerSet::for_each(snapshot, [&](const auto& l) { l->deliver(frame); });
}

// Queues what the sequencer released on the patterns it is for, in the
// order released (order_mu held); the patterns this thread is to hand out.
// A release may be for another pattern than the one whose event caused it
// (a history let go to keep the bounds), whose own thread may be handing
// out at the same time: each pattern's frames are handed out by one thread
// at a time, in the order queued.
std::vector<std::shared_ptr<Entry>> queue(Fanout::State& s, std::vector<Sequencer::Release> released) {
  std::vector<std::shared_ptr<Entry>> mine;
  for (auto& r : released) {
    auto it = s.sources.find(r.source);
    if (it == s.sources.end()) continue;  // its subscription has ended
    auto& entry = it->second;
    entry->released.push_back(std::move(r.frame));
    if (!entry->handing_out) {
      entry->handing_out = true;
      mine.push_back(entry);
    }
  }
  return mine;
}

// Hands out what queue() gave this thread, and what is queued on those
// patterns meanwhile (order_mu not held).
void hand_out_queued(Fanout::State& s, const std::vector<std::shared_ptr<Entry>>& mine) {
  for (const auto& entry : mine) {
    for (;;) {
      std::vector<Frame> frames;
      {
        std::lock_guard lk(s.order_mu);
        if (entry->released.empty()) {
          entry->handing_out = false;
          break;
        }
        frames.assign(std::make_move_iterator(entry->released.begin()), std::make_move_iterator(entry->released.end()));
        entry->released.clear();
      }
      hand_out(s, *entry, frames);
    }
  }
}

// Delivers the waiting events whose time is up, until none waits. Its
// deadlines only ever come later than the one it waits for (each is a fixed
// time after an arrival), so it never needs waking early.
asio::awaitable<void> expiry_loop(std::shared_ptr<Fanout::State> s, std::shared_ptr<asio::steady_timer> timer) {
  for (;;) {
    {
      std::lock_guard lk(s->order_mu);
      auto due = s->sequencer.next_deadline();
      if (!due) {
        s->expiry.reset();
        co_return;
      }
      timer->expires_at(*due);
    }
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    std::vector<std::shared_ptr<Entry>> mine;
    {
      std::lock_guard lk(s->order_mu);
      mine = queue(*s, s->sequencer.expire(Sequencer::Clock::now()));
    }
    hand_out_queued(*s, mine);
  }
}

// The timer of an expiry loop to start once order_mu is released, when
// something waits and no loop runs (order_mu held).
std::shared_ptr<asio::steady_timer> expiry_to_start(Fanout::State& s, const asio::any_io_executor& io) {
  if (!s.expiry.expired() || !s.sequencer.next_deadline()) return nullptr;
  auto timer = std::make_shared<asio::steady_timer>(asio::make_strand(io));
  s.expiry = timer;
  return timer;
}

// Ends the expiry loop's wait when nothing waits any more (order_mu held),
// so that it does not keep its executor busy.
void stop_expiring_if_idle(Fanout::State& s) {
  if (s.sequencer.next_deadline()) return;
  if (auto timer = s.expiry.lock()) asio::post(timer->get_executor(), [timer] { timer->cancel(); });
}

asio::awaitable<void> read_loop(std::shared_ptr<Fanout::State> s, std::shared_ptr<Entry> entry,
                                std::shared_ptr<nats::Subscription> sub, Sequencer::Source source,
                                asio::any_io_executor io) {
  auto handle = [&](const nats::Message& m) {
    // The payload goes into the frame as it is when valid (the common case),
    // one copy; a broken one is mended first.
    Frame frame = utf8::is_valid(m.data) ? WireFrame::text(m.data) : WireFrame::text(utf8::to_lossy(m.data));
    auto order = read_order(m.headers);
    if (!order) {
      hand_out(*s, *entry, {frame});
      return;
    }
    std::vector<std::shared_ptr<Entry>> mine;
    std::shared_ptr<asio::steady_timer> expiry;
    {
      std::lock_guard lk(s->order_mu);
      mine = queue(*s, s->sequencer.offer(source, *order, std::move(frame), Sequencer::Clock::now()));
      expiry = expiry_to_start(*s, io);
    }
    if (expiry) asio::co_spawn(expiry->get_executor(), expiry_loop(s, expiry), asio::detached);
    hand_out_queued(*s, mine);
  };
  for (;;) {
    auto m = co_await sub->next();
    if (!m) break;
    // The messages already queued behind this one are handed out with it,
    // and the writers they wake are woken once for all of them: a socket
    // then sends them in one write. An idle stream costs nothing more (one
    // message, handed out at once); a stream that comes faster than it is
    // handed out (a reconnect storm's presence events) costs fewer writes
    // the further it gets ahead. Bounded, so that the first message's
    // writes do not wait long for the last one's hand-out.
    WakeBatch wakes;
    handle(*m);
    for (std::size_t n = 1; n < kDrainMessages; ++n) {
      auto more = sub->try_next();
      if (!more) break;
      handle(*more);
    }
  }
  std::lock_guard lk(s->order_mu);
  s->sequencer.stop(source);
  s->sources.erase(source);
  stop_expiring_if_idle(*s);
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
    entry->listeners.add(reg.id, std::move(listener));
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
  auto io = co_await asio::this_coro::executor;
  Sequencer::Source source = 0;
  {
    std::lock_guard lk(s_->order_mu);
    source = s_->sequencer.listen(Sequencer::Clock::now());
    s_->sources.emplace(source, entry);
  }
  asio::co_spawn(asio::make_strand(io), read_loop(s_, entry, owned, source, io), asio::detached);
  co_return reg;
}

void Fanout::remove(const Registration& r) const {
  std::shared_ptr<nats::Subscription> to_close;
  {
    std::lock_guard lk(s_->mu);
    auto it = s_->entries.find(r.pattern);
    if (it == s_->entries.end()) return;
    auto& entry = it->second;
    if (!entry->listeners.remove(r.id)) return;
    if (entry->listeners.empty()) {
      entry->removed = true;
      to_close = std::move(entry->sub);
      s_->entries.erase(it);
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
  {
    // What waits for order is for these subscriptions: it goes with them.
    std::lock_guard lk(s_->order_mu);
    for (const auto& [source, entry] : s_->sources) s_->sequencer.stop(source);
    s_->sources.clear();
    stop_expiring_if_idle(*s_);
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
