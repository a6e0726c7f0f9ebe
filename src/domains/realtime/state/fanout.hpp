#pragma once
// Event fan-out of one server instance. Every connection that listens to a
// NATS subject pattern is registered here; the instance holds one NATS
// subscription per distinct pattern, whoever asked for it, and hands each
// delivered message to every registered listener. NATS still carries every
// event to every instance that listens; what changes is that one instance
// takes one copy per pattern instead of one per socket.
//
// Payloads are not parsed: a message becomes one frame (invalid UTF-8
// replaced by U+FFFD) shared by every listener. Messages that carry an
// order in their headers (the changes of a chat message) are handed out in
// that order, through one sequencer for the whole instance (sequencer.hpp),
// whose bounds are the instance's; the others as they come.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "domains/realtime/state/outbox.hpp"
#include "domains/realtime/state/sequencer.hpp"
#include "nats/client.hpp"

namespace davrel::realtime {

class Listener {
 public:
  virtual ~Listener() = default;
  // Called on the reading coroutine's thread; must not block.
  virtual void deliver(const Frame& frame) = 0;
};

struct Registration {
  std::string pattern;
  std::uint64_t id = 0;
};

// A shared handle; copies share one fan-out.
class Fanout {
 public:
  // `order_limits`: the bounds of the sequencer of ordered events.
  static Fanout create(const Sequencer::Limits& order_limits = {});

  // Registers the listener. The first registration of a pattern subscribes
  // on NATS and completes once the subscription is made (a refused one
  // leaves the pattern silent); later ones complete at once.
  boost::asio::awaitable<Registration> add(const nats::Client& nats, std::string pattern,
                                           std::shared_ptr<Listener> listener) const;
  // Any thread; unknown registrations are ignored. The last listener of a
  // pattern ends its NATS subscription.
  void remove(const Registration& r) const;

  // Ends every NATS subscription, for taking an instance down: nothing is
  // delivered after it returns, so the executors of the reading coroutines
  // may go away (their subscriptions would otherwise keep NATS delivering
  // until those coroutines are destroyed).
  void close_all() const;

  // Patterns with a live NATS subscription (tests, statistics).
  std::size_t subscriptions() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace davrel::realtime
