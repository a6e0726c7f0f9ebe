#include "domains/realtime/state/sequencer.hpp"

#include <charconv>

namespace davrel::realtime {

nats::Headers order_headers(const Ordered& o) {
  return {{std::string(order_header::kKey), o.key},
          {std::string(order_header::kVersion), std::to_string(o.version)},
          {std::string(order_header::kAfterMs), std::to_string(std::max<std::int64_t>(o.after_previous.count(), 0))}};
}

namespace {

std::optional<std::int64_t> number(const std::string* text) {
  if (!text || text->empty()) return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  if (ec != std::errc() || end != text->data() + text->size() || v < 0) return std::nullopt;
  return v;
}

const std::string* find(const nats::Headers& headers, std::string_view key) {
  for (const auto& [k, v] : headers)
    if (k == key) return &v;
  return nullptr;
}

}  // namespace

std::optional<Ordered> read_order(const nats::Headers& headers) {
  const std::string* key = find(headers, order_header::kKey);
  auto version = number(find(headers, order_header::kVersion));
  auto after = number(find(headers, order_header::kAfterMs));
  if (!key || key->empty() || !version || *version < 1 || !after) return std::nullopt;
  return Ordered{*key, *version, std::chrono::milliseconds(*after)};
}

// Whether an earlier event of the history may still come: the change has
// one, it was recent, and this sequencer was listening when it was made.
bool Sequencer::needs_previous(std::int64_t version, std::chrono::milliseconds after, Clock::time_point arrived) const {
  return version > 1 && after <= limits_.recent && arrived - after >= since_;
}

// Delivers what waits as long as its turn has come: the next version, or
// one with no previous change still to come.
void Sequencer::release(Entry& e, std::vector<Frame>& out) {
  while (!e.waiting.empty()) {
    auto it = e.waiting.begin();
    const bool next = e.last && it->first == *e.last + 1;
    if (!next && needs_previous(it->first, it->second.after_previous, it->second.arrived)) break;
    out.push_back(std::move(it->second.frame));
    e.last = it->first;
    e.waiting.erase(it);
    --held_;
  }
}

// Delivers everything that waits, in order, gaps or not.
void Sequencer::flush(Entry& e, std::vector<Frame>& out) {
  for (auto& [version, h] : e.waiting) {
    out.push_back(std::move(h.frame));
    e.last = version;
  }
  held_ -= e.waiting.size();
  e.waiting.clear();
}

void Sequencer::unhold(const std::string& key, Entry& e) {
  if (e.hold_until != Clock::time_point{}) deadlines_.erase({e.hold_until, key});
  e.hold_until = {};
}

void Sequencer::forget(Entries::iterator it, std::vector<Frame>& out) {
  unhold(it->first, it->second);
  flush(it->second, out);
  lru_.erase(it->second.lru);
  entries_.erase(it);
}

std::vector<Frame> Sequencer::offer(const Ordered& o, Frame frame, Clock::time_point now) {
  std::vector<Frame> out;
  // Histories not seen for a while: the least recently seen are at the end.
  while (!lru_.empty()) {
    auto it = entries_.find(lru_.back());
    if (now - it->second.seen < limits_.remember && entries_.size() < limits_.max_keys) break;
    forget(it, out);
  }

  auto [it, fresh] = entries_.try_emplace(o.key);
  Entry& e = it->second;
  if (fresh) {
    lru_.push_front(o.key);
  } else {
    lru_.splice(lru_.begin(), lru_, e.lru);
  }
  e.lru = lru_.begin();
  e.seen = now;

  if ((e.last && o.version <= *e.last) || e.waiting.contains(o.version)) {
    ++dropped_;  // older than what was delivered, or a copy
    return out;
  }
  e.waiting.emplace(o.version, Held{std::move(frame), o.after_previous, now});
  ++held_;
  release(e, out);
  if (e.waiting.empty()) {
    unhold(o.key, e);
  } else if (e.hold_until == Clock::time_point{}) {
    e.hold_until = now + limits_.hold_for;
    deadlines_.emplace(e.hold_until, o.key);
  }

  // Too much waiting: the history that has waited longest goes as it is.
  while (held_ > limits_.max_held && !deadlines_.empty()) {
    auto first = entries_.find(deadlines_.begin()->second);
    unhold(first->first, first->second);
    flush(first->second, out);
  }
  return out;
}

std::vector<Frame> Sequencer::expire(Clock::time_point now) {
  std::vector<Frame> out;
  while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
    auto it = entries_.find(deadlines_.begin()->second);
    unhold(it->first, it->second);
    flush(it->second, out);
  }
  return out;
}

std::optional<Sequencer::Clock::time_point> Sequencer::next_deadline() const {
  if (deadlines_.empty()) return std::nullopt;
  return deadlines_.begin()->first;
}

}  // namespace davrel::realtime
