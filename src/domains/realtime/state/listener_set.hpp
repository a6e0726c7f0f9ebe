#pragma once
// The listeners of one fan-out pattern, with snapshots that hand-outs
// iterate while registrations go on.
//
// Listeners are held in chunks of a bounded size, shared by the snapshots
// taken since a chunk last changed. A registration or removal copies at
// most the two chunks it touches, and only when a snapshot still holds
// them; a snapshot copies the list of chunks, not the listeners. Thousands
// of sockets registering while events flow (a reconnect storm) would
// otherwise copy every listener once per registration.
//
// Not thread-safe: the fan-out guards it with its lock; a snapshot may be
// read on any thread once taken.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

namespace davrel::realtime {

class Listener;

class ListenerSet {
 public:
  using Item = std::pair<std::uint64_t, std::shared_ptr<Listener>>;
  using Chunk = std::vector<Item>;
  using Snapshot = std::shared_ptr<const std::vector<std::shared_ptr<const Chunk>>>;

  explicit ListenerSet(std::size_t chunk_size = 256) : chunk_size_(chunk_size) {}

  void add(std::uint64_t id, std::shared_ptr<Listener> listener);
  // False when `id` is not registered.
  bool remove(std::uint64_t id);
  bool empty() const noexcept { return place_.empty(); }
  std::size_t size() const noexcept { return place_.size(); }

  // Every listener registered now; later changes do not show in it.
  Snapshot snapshot();

  template <class F>
  static void for_each(const Snapshot& s, F&& f) {
    for (const auto& chunk : *s)
      for (const auto& [id, l] : *chunk) f(l);
  }

 private:
  // The chunk at `i`, copied first when a snapshot shares it.
  Chunk& own(std::size_t i);

  std::size_t chunk_size_;
  std::vector<std::shared_ptr<Chunk>> chunks_;
  // Where each id stands: its chunk and its position in it.
  std::unordered_map<std::uint64_t, std::pair<std::size_t, std::size_t>> place_;
  Snapshot snapshot_;  // taken since the last change, if any
};

}  // namespace davrel::realtime
