#pragma once
// The line of acquirers waiting for the pool's connections, served by
// start-time fair queuing on the connection time each client used.
//
// The line keeps a virtual time: the tag of the last waiter it served. A
// client's finish is the tag of its last connection plus the connection
// time charged to it since. A waiter's tag, set when it reaches the front
// of its client's line, is the later of the two: a client new to the line,
// or one that used no more than others lately, starts at the present
// virtual time, and one that used more waits until the others have used as
// much. Waiters go by tag, then by arrival. Nobody saves up turns (an idle
// client comes back at the present virtual time), and nobody owes more
// than `most_owed` of connection time ahead of it, or less as more clients
// wait: a debt is repaid as every waiting client uses as much, so it delays
// its client by about the debt times the waiting clients over the pool's
// connections. With the bound shrinking as 16 over the waiting clients,
// that delay stays near `most_owed` however many wait, and a debt that is
// only noise (a connection held a little longer because the server's cores
// were busy) never holds a request back for seconds behind a thousand
// clients. The order it decides stays: a client that used more still
// stands behind one that used less.
//
// The virtual time moves only as waiters are served, not with the wall
// clock: under a crowd that came at once, a request that comes later stands
// beside the crowd's first requests, before the seconds of their clients'
// further requests, so it waits for one turn of every waiting client at
// most, never for the whole queue.
//
// A connection's time is not known until it comes back, so the client is
// charged an estimate when it is handed one (its last connection's time,
// or the line's typical one for a new client), and the difference when it
// comes back: a client whose first list still runs stands behind newcomers
// with its next request. A client holds at most `per_client` connections
// at once: its further waiters are passed over until one comes back. First
// come, first served within a client.
//
// Not thread-safe: the pool calls it under its mutex. `W` has `client`
// (std::uint64_t) and `start` (when it began to wait).
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "pg/connection_use.hpp"

namespace davrel::pg::detail {

template <class W>
class FairLine {
 public:
  using Clock = std::chrono::steady_clock;
  using Use = ConnectionUse;
  using Ns = std::chrono::nanoseconds;

  FairLine(std::size_t per_client, Clock::duration most_owed)
      : per_client_(std::max<std::size_t>(per_client, 1)), most_owed_(std::chrono::duration_cast<Ns>(most_owed)) {}

  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  std::size_t per_client() const { return per_client_; }

  void push_back(std::shared_ptr<W> w) {
    auto& c = clients_[w->client];
    c.line.push_back(std::move(w));
    ++size_;
    if (c.line.size() == 1) stand(c);
  }

  // False when `w` is not in line (it has been served).
  bool erase(const std::shared_ptr<W>& w) {
    auto it = clients_.find(w->client);
    if (it == clients_.end()) return false;
    auto& c = it->second;
    auto at = std::find(c.line.begin(), c.line.end(), w);
    if (at == c.line.end()) return false;
    if (at == c.line.begin()) {
      pop_front(c);
    } else {
      c.line.erase(at);
      --size_;
    }
    forget_if_idle(it);
    return true;
  }

  // The waiter to serve next: the front waiter of least tag (then
  // arrival) among the clients below their share. Null when nobody waits
  // or every waiting client holds its share.
  //
  // `riding`: clients whose statements already go out on the connection
  // being handed out (one pipeline). They take no further connection, so
  // their share does not hold them back, but every other client that may
  // be served comes first: a pipeline takes one statement per client
  // before a second of any.
  std::shared_ptr<W> peek(Clock::time_point /*now*/, const std::vector<std::uint64_t>& riding = {}) const {
    if (auto w = best(riding, false)) return w;
    return riding.empty() ? nullptr : best(riding, true);
  }

  // Takes `w` (what peek() gave) out of line and holds a connection for
  // its client from `now`; with `riding`, one its client already holds
  // (a pipeline's), which counts no further (the Use is not counted).
  Use serve(const std::shared_ptr<W>& w, Clock::time_point now, bool riding = false) {
    auto& c = clients_.find(w->client)->second;
    vtime_ = std::max(vtime_, c.tag);
    pop_front(c);
    if (riding) return Use{w->client, now, false};
    return hold(c, w->client, now);
  }

  // Connection time a client used on a connection another Use holds (its
  // statement rode a pipeline).
  void charge(std::uint64_t client, Clock::duration used, Clock::time_point /*now*/) {
    auto it = clients_.find(client);
    if (it == clients_.end()) return;
    add(it->second, std::chrono::duration_cast<Ns>(used));
    forget_if_idle(it);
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
    vtime_ = std::max(vtime_, c.finish);
    return hold(c, client, now);
  }

  // A connection comes back: its time, shared among `sharers` (statements
  // that ran together in one pipeline), is charged to its client in place
  // of the estimate charged when it was handed out.
  void release(const Use& use, Clock::time_point now, std::size_t sharers = 1) {
    if (!use.counted) return;
    auto it = clients_.find(use.client);
    if (it == clients_.end()) return;
    auto& c = it->second;
    --c.held;
    const auto used = std::chrono::duration_cast<Ns>(now - use.since) / static_cast<long>(std::max<std::size_t>(sharers, 1));
    typical_ += (used - typical_) / 16;
    c.last = used;
    add(c, used - use.charged);
    forget_if_idle(it);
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
    Ns finish{0};   // in the line's virtual time
    Ns tag{0};      // its front waiter's, while it has one
    Ns last{-1};    // its last connection's time; none yet
  };
  using Map = std::unordered_map<std::uint64_t, Entry>;
  using Key = std::tuple<Ns, Clock::time_point, std::uint64_t>;

  std::shared_ptr<W> best(const std::vector<std::uint64_t>& riding, bool of_riding) const {
    // At most the clients at their share (each holds a connection) are
    // passed over before one that may be served.
    for (const auto& [tag, arrival, client] : waiting_) {
      const Entry& c = clients_.find(client)->second;
      const bool rides = std::find(riding.begin(), riding.end(), client) != riding.end();
      if (rides != of_riding || (!rides && c.held >= per_client_)) continue;
      return c.line.front();
    }
    return nullptr;
  }

  // The client's front waiter takes its place by its tag.
  void stand(Entry& c) {
    c.tag = std::max(vtime_, c.finish);
    waiting_.insert({c.tag, c.line.front()->start, c.line.front()->client});
  }

  void pop_front(Entry& c) {
    waiting_.erase({c.tag, c.line.front()->start, c.line.front()->client});
    c.line.pop_front();
    --size_;
    if (!c.line.empty()) stand(c);
  }

  // Charges `used` (less than nothing: an estimate given back), never more
  // than `most_owed` ahead of the virtual time; a front waiter moves with it.
  void add(Entry& c, Ns used) {
    c.finish = std::min(c.finish + used, vtime_ + most_owed());
    if (c.line.empty()) return;
    const auto tag = std::max(vtime_, c.finish);
    if (tag == c.tag) return;
    waiting_.erase({c.tag, c.line.front()->start, c.line.front()->client});
    c.tag = tag;
    waiting_.insert({c.tag, c.line.front()->start, c.line.front()->client});
  }

  Ns most_owed() const {
    const auto waiting = waiting_.size();
    return waiting <= kSpread ? most_owed_ : most_owed_ * static_cast<long>(kSpread) / static_cast<long>(waiting);
  }
  static constexpr std::size_t kSpread = 16;

  Use hold(Entry& c, std::uint64_t client, Clock::time_point now) {
    ++c.held;
    const Ns estimate = c.last >= Ns{0} ? c.last : typical_;
    c.finish = std::max(c.finish, vtime_);
    const auto before = c.finish;
    add(c, estimate);
    return Use{client, now, true, c.finish - before};
  }

  // A client with nothing held or waiting, and no more used than the
  // present virtual time accounts for, stands where a new one would: it is
  // forgotten. Those that used more are kept until the others caught up; a
  // crowd of them is swept when the table has doubled.
  void forget_if_idle(typename Map::iterator it) {
    const auto& c = it->second;
    if (!c.line.empty() || c.held > 0) return;
    if (c.finish <= vtime_) {
      clients_.erase(it);
      return;
    }
    if (clients_.size() <= next_sweep_) return;
    for (auto i = clients_.begin(); i != clients_.end();) {
      if (i->second.line.empty() && i->second.held == 0 && i->second.finish <= vtime_)
        i = clients_.erase(i);
      else
        ++i;
    }
    next_sweep_ = std::max(kRemembered, 2 * clients_.size());
  }

  static constexpr std::size_t kRemembered = 4096;

  const std::size_t per_client_;
  const Ns most_owed_;
  Map clients_;
  // The clients whose lines are not empty, by their front waiter's tag and
  // arrival.
  std::set<Key> waiting_;
  Ns vtime_{0};
  Ns typical_{std::chrono::milliseconds(1)};  // moves a sixteenth of the way to each connection's time
  std::size_t next_sweep_ = kRemembered;
  std::size_t size_ = 0;
};

}  // namespace davrel::pg::detail
