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
constexpr std::size_t kOwnFree = 1024;
thread_local std::vector<ClientSlot*> own_free;

}  // namespace

ClientSlot::Lease::Lease() {
  if (!own_free.empty()) {
    slot_ = own_free.back();
    own_free.pop_back();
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
  if (own_free.size() < kOwnFree) {
    own_free.push_back(slot_);
    return;
  }
  Slots& s = slots();
  std::lock_guard lk(s.mu);
  s.free.push_back(slot_);
}

}  // namespace davrel
