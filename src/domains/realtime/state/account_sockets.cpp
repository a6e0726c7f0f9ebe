#include "domains/realtime/state/account_sockets.hpp"

#include <mutex>
#include <unordered_map>
#include <utility>

namespace davrel::realtime {

struct SocketSlot::State {
  mutable std::mutex mu;
  // Only accounts with a slot taken: the map is as large as the number of
  // accounts with a socket open here, never more.
  std::unordered_map<UserId, std::size_t> open;
};

SocketSlot::SocketSlot(SocketSlot&& other) noexcept : state_(std::move(other.state_)), user_(other.user_) {}

SocketSlot& SocketSlot::operator=(SocketSlot&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    user_ = other.user_;
  }
  return *this;
}

SocketSlot::~SocketSlot() { release(); }

void SocketSlot::release() noexcept {
  if (!state_) return;
  {
    std::lock_guard lk(state_->mu);
    auto it = state_->open.find(user_);
    if (it != state_->open.end() && --it->second == 0) state_->open.erase(it);
  }
  state_.reset();
}

AccountSockets AccountSockets::create() {
  AccountSockets a;
  a.s_ = std::make_shared<SocketSlot::State>();
  return a;
}

std::optional<SocketSlot> AccountSockets::try_take(UserId user, std::size_t limit) const {
  std::lock_guard lk(s_->mu);
  auto [it, inserted] = s_->open.try_emplace(user, 0);
  if (it->second >= limit) {
    if (inserted) s_->open.erase(it);  // a limit of 0 leaves no entry behind
    return std::nullopt;
  }
  ++it->second;
  return SocketSlot(s_, user);
}

std::size_t AccountSockets::open(UserId user) const {
  std::lock_guard lk(s_->mu);
  auto it = s_->open.find(user);
  return it == s_->open.end() ? 0 : it->second;
}

std::size_t AccountSockets::accounts() const {
  std::lock_guard lk(s_->mu);
  return s_->open.size();
}

}  // namespace davrel::realtime
