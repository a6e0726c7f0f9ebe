#pragma once
// The line of acquirers waiting for the pool's connections, served by the
// connection time their client used lately. A waiter stands behind every
// waiter that came no later than its own arrival plus its client's use:
// the wall clock is the line's virtual time, a client new to the line
// starts at the present, and one whose lists held connections for 200 ms
// lets requests that came up to 200 ms after its own go first. The
// connections a client holds at that moment count as use, and use fades
// with a half-life (`memory`), so nobody saves up turns and no waiter is
// passed over by more than its client's recent use: among many light
// clients whose use differs by a few milliseconds the line stays close to
// first come, first served.
// Past a quarter of a second of use lately a client counts as busy: it
// waits behind every light client, and busy clients are served in the
// order their requests came, so a burst of use delays a client's next
// requests behind light clients only, never behind other busy ones. A
// client holds at most `per_client` connections at once: its further
// waiters are passed over until one of its connections comes back. First
// come, first served within a client.
//
// Not thread-safe: the pool calls it under its mutex. `W` has `client`
// (std::uint64_t) and `start` (when it began to wait; fixed while it is
// in line, as the order of waiting clients is kept by it).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <utility>
#include <unordered_map>
#include <vector>

#include "pg/connection_use.hpp"

namespace davrel::pg::detail {

template <class W>
class FairLine {
 public:
  using Clock = std::chrono::steady_clock;

  using Use = ConnectionUse;

  FairLine(std::size_t per_client, Clock::duration memory)
      : per_client_(std::max<std::size_t>(per_client, 1)), memory_(memory) {}

  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  std::size_t per_client() const { return per_client_; }

  void push_back(std::shared_ptr<W> w) {
    const auto client = w->client;
    auto& c = clients_[client];
    if (c.line.empty()) waiting_.insert({w->start, client});
    c.line.push_back(std::move(w));
    ++size_;
  }

  // False when `w` is not in line (it has been served).
  bool erase(const std::shared_ptr<W>& w) {
    auto it = clients_.find(w->client);
    if (it == clients_.end()) return false;
    auto& line = it->second.line;
    auto at = std::find(line.begin(), line.end(), w);
    if (at == line.end()) return false;
    if (at == line.begin()) {
      pop_front(it->first, line);
    } else {
      line.erase(at);
      --size_;
    }
    forget_if_idle(it, Clock::now());
    return true;
  }

  // The waiter to serve next: of the clients below their share, the front
  // waiter of the least (busy, arrival plus use) as above. Null when nobody
  // waits or every waiting client holds its share.
  //
  // `riding`: clients whose statements already go out on the connection
  // being handed out (one pipeline). They take no further connection, so
  // their share does not hold them back, but every other client that may
  // be served comes first: a pipeline takes one statement per client
  // before a second of any.
  std::shared_ptr<W> peek(Clock::time_point now, const std::vector<std::uint64_t>& riding = {}) const {
    if (auto w = best(now, riding, false)) return w;
    return riding.empty() ? nullptr : best(now, riding, true);
  }

 private:
  // Clients are looked at in the order their front waiters came: a light
  // client's key is never before its arrival, so the look ends at the
  // first arrival past the best key found, a few clients in, however many
  // wait. The first busy client met is the busy one to serve.
  std::shared_ptr<W> best(Clock::time_point now, const std::vector<std::uint64_t>& riding, bool of_riding) const {
    const Entry* light = nullptr;
    const Entry* busy = nullptr;
    Clock::time_point light_key{};
    for (const auto& [arrival, client] : waiting_) {
      if (light && arrival >= light_key) break;
      const Entry& c = clients_.find(client)->second;
      const bool rides = std::find(riding.begin(), riding.end(), client) != riding.end();
      if (rides != of_riding || (!rides && c.held >= per_client_)) continue;
      const double use = use_of(c, now);
      if (use >= kHeavy) {
        if (!busy) busy = &c;
        continue;
      }
      const auto key = arrival + std::chrono::nanoseconds(static_cast<std::int64_t>(use));
      if (!light || key < light_key) {
        light = &c;
        light_key = key;
      }
    }
    if (light) return light->line.front();
    return busy ? busy->line.front() : nullptr;
  }

 public:

  // Takes `w` (what peek() gave) out of line and holds a connection for
  // its client from `now`; with `riding`, one its client already holds
  // (a pipeline's), which counts no further (the Use is not counted).
  Use serve(const std::shared_ptr<W>& w, Clock::time_point now, bool riding = false) {
    auto it = clients_.find(w->client);
    auto& c = it->second;
    pop_front(w->client, c.line);
    if (riding) return Use{w->client, now, false};
    return hold(c, w->client, now);
  }

  // Connection time a client used on a connection another Use holds (its
  // statement rode a pipeline).
  void charge(std::uint64_t client, Clock::duration used, Clock::time_point now) {
    auto it = clients_.find(client);
    if (it == clients_.end()) return;
    add_use(it->second, used, now);
    forget_if_idle(it, now);
  }

  // Whether `client` may take a connection at once: nobody who may be
  // served waits, and it holds less than its share.
  bool may_take_now(std::uint64_t client, Clock::time_point now) const {
    if (peek(now)) return false;
    auto it = clients_.find(client);
    return it == clients_.end() || it->second.held < per_client_;
  }

  // A connection taken at once (may_take_now) for `client`.
  Use take_now(std::uint64_t client, Clock::time_point now) {
    auto& c = clients_[client];
    return hold(c, client, now);
  }

  // A connection comes back: its time is charged to its client, shared
  // among `sharers` (statements that ran together in one pipeline).
  void release(const Use& use, Clock::time_point now, std::size_t sharers = 1) {
    if (!use.counted) return;
    auto it = clients_.find(use.client);
    if (it == clients_.end()) return;
    auto& c = it->second;
    --c.held;
    c.held_since -= use.since.time_since_epoch();
    add_use(c, (now - use.since) / static_cast<long>(std::max<std::size_t>(sharers, 1)), now);
    forget_if_idle(it, now);
  }

  // Connections held for `client` now (tests, status).
  std::size_t held(std::uint64_t client) const {
    auto it = clients_.find(client);
    return it == clients_.end() ? 0 : it->second.held;
  }
  // Clients the line remembers (tests: idle ones are forgotten).
  std::size_t clients() const { return clients_.size(); }

 private:
  struct Entry {
    std::deque<std::shared_ptr<W>> line;
    std::size_t held = 0;
    Clock::duration held_since{};  // the sum of the held connections' `since`
    double used = 0;               // connection time given back, in ns, as it stood at `used_at`
    Clock::time_point used_at{};
  };
  using Map = std::unordered_map<std::uint64_t, Entry>;

  // Takes a client's front waiter out of line; its next, if any, stands
  // in the order of waiting clients by its own arrival.
  void pop_front(std::uint64_t client, std::deque<std::shared_ptr<W>>& line) {
    waiting_.erase({line.front()->start, client});
    line.pop_front();
    --size_;
    if (!line.empty()) waiting_.insert({line.front()->start, client});
  }

  // Its use given back, faded to `now`.
  double faded(const Entry& c, Clock::time_point now) const {
    if (c.used == 0 || now <= c.used_at) return c.used;
    const double halves = std::chrono::duration<double>(now - c.used_at) / std::chrono::duration<double>(memory_);
    return c.used * std::exp2(-halves);
  }

  void add_use(Entry& c, Clock::duration used, Clock::time_point now) {
    c.used = faded(c, now) + static_cast<double>(std::chrono::nanoseconds(used).count());
    c.used_at = now;
  }

  // What the client used lately, in ns: its use given back, faded, and
  // the time of the connections it holds now; at most kHeavy, past which
  // it counts as busy.
  double use_of(const Entry& c, Clock::time_point now) const {
    const auto in_use = static_cast<long>(c.held) * now.time_since_epoch() - c.held_since;
    return std::min(kHeavy, faded(c, now) + static_cast<double>(std::chrono::nanoseconds(in_use).count()));
  }

  // A quarter of a second of connection time lately: a client that asks
  // for a few small pages a second stays under it.
  static constexpr double kHeavy = 250e6;

  Use hold(Entry& c, std::uint64_t client, Clock::time_point now) {
    ++c.held;
    c.held_since += now.time_since_epoch();
    return Use{client, now, true};
  }

  // A client with nothing held or waiting is kept only while its use is
  // remembered (above a microsecond); a crowd of those is forgotten as a
  // whole (they stand where new clients do), so the table stays as large
  // as the clients in hand.
  void forget_if_idle(typename Map::iterator it, Clock::time_point now) {
    const auto& c = it->second;
    if (!c.line.empty() || c.held > 0) return;
    if (faded(c, now) < 1000.0) {
      clients_.erase(it);
      return;
    }
    if (clients_.size() <= next_sweep_) return;
    for (auto i = clients_.begin(); i != clients_.end();) {
      if (i->second.line.empty() && i->second.held == 0)
        i = clients_.erase(i);
      else
        ++i;
    }
    // Those left are busy: the next sweep waits until as many more came.
    next_sweep_ = std::max(kRemembered, 2 * clients_.size());
  }

  static constexpr std::size_t kRemembered = 4096;

  const std::size_t per_client_;
  const Clock::duration memory_;
  Map clients_;
  // The clients whose lines are not empty, by their front waiter's arrival.
  std::set<std::pair<Clock::time_point, std::uint64_t>> waiting_;
  std::size_t next_sweep_ = kRemembered;
  std::size_t size_ = 0;
};

}  // namespace davrel::pg::detail
