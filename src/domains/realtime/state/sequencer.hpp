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
//   went by long ago, or was lost), or was made when its event could not
//   have come (before the source began listening) or may have come and
//   been forgotten (see below);
// - any other version waits for the ones before it, at most `hold_for`;
//   then what waits is delivered in order, and the missing ones are stale
//   should they come later.
// Nothing is delivered twice or out of order; an event is held only while
// an earlier one of the same history is missing, and never longer than
// `hold_for`. Events without these headers are not this class's business.
//
// One sequencer serves every source of the instance (each NATS
// subscription that carries ordered events is a source; a history is a key
// within one source), so that its bounds hold for the instance: at most
// `max_keys` histories are remembered (the least recently seen goes first,
// its waiting events delivered) and each is forgotten `remember` after it
// was last seen; at most `max_held` events wait at once (past that, the
// history waiting longest is delivered as it is).
//
// A forgotten history leaves no trace but a time: the latest time an event
// of a forgotten history of that source arrived. A previous change made
// after it, of a history not remembered, cannot have had its event here
// (it would be remembered), so it is waited for; one made before it may
// have come and been forgotten, and nothing earlier of that history waits
// here, so the event is delivered at once rather than held for `hold_for`.
// Once a history has delivered a version here, the changes after it are
// waited for as usual. When a change was made is known only from the
// arrival of the event after it, less the time between the two changes, so
// it is taken as up to `hold_for` earlier (the time a late event is allowed
// on its way).
//
// Not thread-safe: its owner serialises the calls.
#include <chrono>
#include <cstdint>
#include <functional>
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
  using Source = std::uint64_t;
  // An event to deliver now, to the listeners of its source.
  struct Release {
    Source source = 0;
    Frame frame;
  };

  Sequencer() = default;
  explicit Sequencer(Limits limits) : limits_(limits) {}

  // A new source, whose subscription was made at `listening_since`.
  Source listen(Clock::time_point listening_since);
  // The source has ended: its histories are forgotten and what waits of
  // them is dropped (nobody listens to it any more).
  void stop(Source source);

  // What to deliver now, in order: none, this event, this one with those
  // that waited for it, and the waiting events of histories forgotten or
  // let go to keep the bounds (of any source). An event of an unknown
  // source is delivered as it comes.
  std::vector<Release> offer(Source source, const Ordered& o, Frame frame, Clock::time_point now);
  // The waiting events whose time is up, in order.
  std::vector<Release> expire(Clock::time_point now);
  // When expire() next has something to deliver.
  std::optional<Clock::time_point> next_deadline() const;

  std::size_t keys() const { return entries_.size(); }
  std::size_t held() const { return held_; }
  std::uint64_t dropped() const { return dropped_; }

 private:
  using Id = std::pair<Source, std::string>;
  struct IdHash {
    std::size_t operator()(const Id& id) const noexcept {
      return std::hash<std::string>{}(id.second) ^ (std::hash<Source>{}(id.first) * 0x9e3779b97f4a7c15ULL);
    }
  };
  struct Held {
    Frame frame;
    std::chrono::milliseconds after_previous;
    Clock::time_point arrived;
  };
  struct Entry {
    std::optional<std::int64_t> last;  // the last version delivered
    std::map<std::int64_t, Held> waiting;
    // A previous change made at or before it cannot have had its event
    // here (the source's), or may have had it before this history was
    // (last) remembered.
    Clock::time_point listening_from{};
    Clock::time_point unsure_until{};
    Clock::time_point hold_until{};
    Clock::time_point seen{};
    std::list<Id>::iterator lru;
  };
  struct SourceState {
    // Just before the subscription was made: the event of a change made at
    // or before it cannot have come.
    Clock::time_point listening_from{};
    // The event of a previous change made at or before it may have come
    // and been forgotten, or cannot have come at all: `hold_for` after the
    // latest arrival of a forgotten history, or listening_from.
    Clock::time_point unsure_until{};
  };
  using Entries = std::unordered_map<Id, Entry, IdHash>;

  bool needs_previous(const Entry& e, std::int64_t version, std::chrono::milliseconds after,
                      Clock::time_point arrived) const;
  void release(const Id& id, Entry& e, std::vector<Release>& out);
  void flush(const Id& id, Entry& e, std::vector<Release>& out);
  void forget(Entries::iterator it, std::vector<Release>& out);
  void unhold(const Id& id, Entry& e);

  Limits limits_;
  std::unordered_map<Source, SourceState> sources_;
  Source next_source_ = 0;
  Entries entries_;
  std::list<Id> lru_;  // most recently seen first
  std::set<std::pair<Clock::time_point, Id>> deadlines_;
  std::size_t held_ = 0;
  std::uint64_t dropped_ = 0;
};

}  // namespace davrel::realtime
