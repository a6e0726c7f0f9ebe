#include "domains/realtime/state/listener_set.hpp"

namespace davrel::realtime {

ListenerSet::Chunk& ListenerSet::own(std::size_t i) {
  // Only this set and its snapshots hold chunks, and snapshots are taken
  // under the same lock as this runs: a count of one cannot grow meanwhile.
  if (chunks_[i].use_count() > 1) chunks_[i] = std::make_shared<Chunk>(*chunks_[i]);
  return *chunks_[i];
}

void ListenerSet::add(std::uint64_t id, std::shared_ptr<Listener> listener) {
  snapshot_.reset();
  if (chunks_.empty() || chunks_.back()->size() >= chunk_size_) {
    chunks_.push_back(std::make_shared<Chunk>());
    chunks_.back()->reserve(chunk_size_);
  }
  const std::size_t c = chunks_.size() - 1;
  Chunk& chunk = own(c);
  place_[id] = {c, chunk.size()};
  chunk.emplace_back(id, std::move(listener));
}

bool ListenerSet::remove(std::uint64_t id) {
  auto at = place_.find(id);
  if (at == place_.end()) return false;
  snapshot_.reset();
  const auto [c, i] = at->second;
  place_.erase(at);
  // The last listener takes the removed one's place: the order among
  // listeners means nothing (each gets its frames in order).
  Chunk& last = own(chunks_.size() - 1);
  Item moved = std::move(last.back());
  last.pop_back();
  if (!(c == chunks_.size() - 1 && i == last.size())) {
    place_[moved.first] = {c, i};
    own(c)[i] = std::move(moved);
  }
  if (last.empty()) chunks_.pop_back();
  return true;
}

ListenerSet::Snapshot ListenerSet::snapshot() {
  if (!snapshot_) {
    auto all = std::make_shared<std::vector<std::shared_ptr<const Chunk>>>();
    all->reserve(chunks_.size());
    for (const auto& c : chunks_) all->push_back(c);
    snapshot_ = std::move(all);
  }
  return snapshot_;
}

}  // namespace davrel::realtime
