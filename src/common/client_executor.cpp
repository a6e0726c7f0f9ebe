#include "common/client_executor.hpp"

#include <deque>
#include <mutex>
#include <vector>

namespace davrel {

namespace {

// Every slot ever made (a deque never moves them): as many as connections
// and streams were ever open at once. Never destroyed, as late executor
// copies may still read a slot.
struct Slots {
  std::mutex mu;
  std::deque<ClientSlot> all;
  std::vector<ClientSlot*> free;  // given back on a thread whose own list is full
};

Slots& slots() {
  static Slots* s = new Slots;
  return *s;
}

// A thread's own free slots, so that leasing one takes no lock: a worker
// leases and gives back the slots of its own connections and streams.
// Plain storage, never destroyed, so that a lease that ends late in the
// thread's exit finds it whole.
struct OwnFree {
  static constexpr std::size_t kSize = 256;
  ClientSlot* slots[kSize];
  std::size_t count = 0;
};
thread_local OwnFree own_free;

}  // namespace

ClientSlot::Lease::Lease() {
  if (own_free.count > 0) {
    slot_ = own_free.slots[--own_free.count];
    return;
  }
  Slots& s = slots();
  std::lock_guard lk(s.mu);
  if (s.free.empty()) {
    slot_ = &s.all.emplace_back();
  } else {
    slot_ = s.free.back();
    s.free.pop_back();
  }
}

ClientSlot::Lease::~Lease() {
  if (!slot_) return;
  slot_->client.store(0, std::memory_order_relaxed);
  if (own_free.count < OwnFree::kSize) {
    own_free.slots[own_free.count++] = slot_;
    return;
  }
  Slots& s = slots();
  std::lock_guard lk(s.mu);
  s.free.push_back(slot_);
}

}  // namespace davrel
