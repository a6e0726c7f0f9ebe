#pragma once
// Puts the events of one history back into the order its changes committed.
//
// The changes of one chat message (its creation, edits, deletion) may be
// made by different server instances, each publishing on its own NATS
// connection, so their events can reach an instance out of order. Each
// such event carries, in NATS headers (the payload stays the client's
// frame), the key of its history, its version there (the statement that
// made the change counted it; see channels/messages.hpp) and how long
// after the previous change it was made.
//
// An instance delivers the events of a key in version order:
// - a version at or below the last one delivered is stale and dropped (its
//   change is older than what the members have already seen);
// - the next version is delivered at once, and so is a version that is the
//   first of its history, or whose previous change is not recent (its event
//   went by long ago, or was lost) or was made before this sequencer began
//   listening (its event could not have come here);
// - any other version waits for the ones before it, at most `hold_for`;
//   then what waits is delivered in order, and the missing ones are stale
//   should they come later.
// Nothing is delivered twice or out of order; an event is held only while
// an earlier one of the same history is missing, and never longer than
// `hold_for`. Events without these headers are not this class's business.
//
// Bounded: at most `max_keys` histories are remembered (the least recently
// seen goes first, its waiting events delivered) and each is forgotten
// `remember` after it was last seen; at most `max_held` events wait at once
// (past that, the history waiting longest is delivered as it is).
#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "domains/realtime/state/outbox.hpp"
#include "nats/client.hpp"

namespace davrel::realtime {

// The headers of an ordered event.
namespace order_header {
inline constexpr std::string_view kKey = "Davrel-Order-Key";
inline constexpr std::string_view kVersion = "Davrel-Order-Version";
inline constexpr std::string_view kAfterMs = "Davrel-Order-After-Ms";
}  // namespace order_header

struct Ordered {
  std::string key;
  std::int64_t version = 0;                    // 1 for the first change of a history
  std::chrono::milliseconds after_previous{};  // since the previous change (none for the first)
};

nats::Headers order_headers(const Ordered& o);
// The ordering of a delivered message; none when it carries none, or
// carries it malformed (it is then delivered as it comes).
std::optional<Ordered> read_order(const nats::Headers& headers);

class Sequencer {
 public:
  using Clock = std::chrono::steady_clock;
  struct Limits {
    std::chrono::milliseconds hold_for{2000};
    // A previous change at most this long before may still be on its way.
    std::chrono::milliseconds recent{30000};
    std::chrono::milliseconds remember{60000};
    std::size_t max_keys = 4096;
    std::size_t max_held = 1024;
  };

  Sequencer() = default;
  // `listening_since`: when the subscription that feeds it was made.
  explicit Sequencer(Limits limits, Clock::time_point listening_since = {})
      : limits_(limits), since_(listening_since) {}

  // What to deliver now, in order: none, this event, or this one with those
  // that waited for it.
  std::vector<Frame> offer(const Ordered& o, Frame frame, Clock::time_point now);
  // The waiting events whose time is up, in order.
  std::vector<Frame> expire(Clock::time_point now);
  // When expire() next has something to deliver.
  std::optional<Clock::time_point> next_deadline() const;

  std::size_t keys() const { return entries_.size(); }
  std::size_t held() const { return held_; }
  std::uint64_t dropped() const { return dropped_; }

 private:
  struct Held {
    Frame frame;
    std::chrono::milliseconds after_previous;
    Clock::time_point arrived;
  };
  struct Entry {
    std::optional<std::int64_t> last;  // the last version delivered
    std::map<std::int64_t, Held> waiting;
    Clock::time_point hold_until{};
    Clock::time_point seen{};
    std::list<std::string>::iterator lru;
  };
  using Entries = std::unordered_map<std::string, Entry>;

  bool needs_previous(std::int64_t version, std::chrono::milliseconds after, Clock::time_point now) const;
  void release(Entry& e, std::vector<Frame>& out);
  void flush(Entry& e, std::vector<Frame>& out);
  void forget(Entries::iterator it, std::vector<Frame>& out);
  void unhold(const std::string& key, Entry& e);

  Limits limits_;
  Clock::time_point since_{};
  Entries entries_;
  std::list<std::string> lru_;  // most recently seen first
  std::set<std::pair<Clock::time_point, std::string>> deadlines_;
  std::size_t held_ = 0;
  std::uint64_t dropped_ = 0;
};

}  // namespace davrel::realtime
