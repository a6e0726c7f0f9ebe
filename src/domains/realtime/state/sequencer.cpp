#include "domains/realtime/state/sequencer.hpp"

#include <algorithm>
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

Sequencer::Source Sequencer::listen(Clock::time_point listening_since) {
  const Source source = ++next_source_;
  auto& st = sources_[source];
  st.listening_from = listening_since - Clock::duration(1);
  st.unsure_until = st.listening_from;
  return source;
}

void Sequencer::stop(Source source) {
  if (sources_.erase(source) == 0) return;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->first.first != source) {
      ++it;
      continue;
    }
    unhold(it->first, it->second);
    held_ -= it->second.waiting.size();
    lru_.erase(it->second.lru);
    it = entries_.erase(it);
  }
}

// Whether an earlier event of the history may still come: the change has
// one, it was recent, and its event could not have come here unnoticed. A
// history that has delivered a version is remembered from before the
// changes after it were made; one that has not, only from when it was
// (last) first seen.
bool Sequencer::needs_previous(const Entry& e, std::int64_t version, std::chrono::milliseconds after,
                               Clock::time_point arrived) const {
  return version > 1 && after <= limits_.recent && arrived - after > (e.last ? e.listening_from : e.unsure_until);
}

// Delivers what waits as long as its turn has come: the next version, or
// one with no previous change still to come.
void Sequencer::release(const Id& id, Entry& e, std::vector<Release>& out) {
  while (!e.waiting.empty()) {
    auto it = e.waiting.begin();
    const bool next = e.last && it->first == *e.last + 1;
    if (!next && needs_previous(e, it->first, it->second.after_previous, it->second.arrived)) break;
    out.push_back({id.first, std::move(it->second.frame)});
    e.last = it->first;
    e.waiting.erase(it);
    --held_;
  }
}

// Delivers everything that waits, in order, gaps or not.
void Sequencer::flush(const Id& id, Entry& e, std::vector<Release>& out) {
  for (auto& [version, h] : e.waiting) {
    out.push_back({id.first, std::move(h.frame)});
    e.last = version;
  }
  held_ -= e.waiting.size();
  e.waiting.clear();
}

void Sequencer::unhold(const Id& id, Entry& e) {
  if (e.hold_until != Clock::time_point{}) deadlines_.erase({e.hold_until, id});
  e.hold_until = {};
}

void Sequencer::forget(Entries::iterator it, std::vector<Release>& out) {
  unhold(it->first, it->second);
  flush(it->first, it->second, out);
  // Whatever of this history came here came by its last sight. A change is
  // known by when it was made, estimated from a later event's arrival and so
  // late by that event's way here, which may take up to `hold_for`.
  if (auto s = sources_.find(it->first.first); s != sources_.end())
    s->second.unsure_until = std::max(s->second.unsure_until, it->second.seen + limits_.hold_for);
  lru_.erase(it->second.lru);
  entries_.erase(it);
}

std::vector<Sequencer::Release> Sequencer::offer(Source source, const Ordered& o, Frame frame, Clock::time_point now) {
  std::vector<Release> out;
  auto src = sources_.find(source);
  if (src == sources_.end()) {
    out.push_back({source, std::move(frame)});
    return out;
  }
  Id id{source, o.key};
  // Histories not seen for a while, and room for a new one: the least
  // recently seen are at the end.
  while (!lru_.empty()) {
    auto it = entries_.find(lru_.back());
    if (now - it->second.seen < limits_.remember) break;
    forget(it, out);
  }
  if (!entries_.contains(id))
    while (!lru_.empty() && entries_.size() >= limits_.max_keys) forget(entries_.find(lru_.back()), out);

  auto [it, fresh] = entries_.try_emplace(id);
  Entry& e = it->second;
  if (fresh) {
    lru_.push_front(id);
    e.listening_from = src->second.listening_from;
    e.unsure_until = src->second.unsure_until;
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
  release(id, e, out);
  if (e.waiting.empty()) {
    unhold(id, e);
  } else if (e.hold_until == Clock::time_point{}) {
    e.hold_until = now + limits_.hold_for;
    deadlines_.emplace(e.hold_until, id);
  }

  // Too much waiting: the history that has waited longest goes as it is.
  while (held_ > limits_.max_held && !deadlines_.empty()) {
    const Id first = deadlines_.begin()->second;
    auto f = entries_.find(first);
    unhold(first, f->second);
    flush(first, f->second, out);
  }
  return out;
}

std::vector<Sequencer::Release> Sequencer::expire(Clock::time_point now) {
  std::vector<Release> out;
  while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
    const Id first = deadlines_.begin()->second;
    auto it = entries_.find(first);
    unhold(first, it->second);
    flush(first, it->second, out);
  }
  return out;
}

std::optional<Sequencer::Clock::time_point> Sequencer::next_deadline() const {
  if (deadlines_.empty()) return std::nullopt;
  return deadlines_.begin()->first;
}

}  // namespace davrel::realtime
