#include "common/client_executor.hpp"

#include <deque>
#include <mutex>
#include <vector>

namespace davrel {

namespace {

// Every slot ever made (a deque never moves them) and the free ones. There
// are as many as connections and streams were ever open at once.
struct Slots {
  std::mutex mu;
  std::deque<ClientSlot> all;
  std::vector<ClientSlot*> free;
};

Slots& slots() {
  static Slots* s = new Slots;  // never destroyed: late executor copies may still read a slot
  return *s;
}

}  // namespace

ClientSlot::Lease::Lease() {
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
  Slots& s = slots();
  std::lock_guard lk(s.mu);
  s.free.push_back(slot_);
}

}  // namespace davrel
