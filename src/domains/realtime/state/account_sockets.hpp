#pragma once
// The open WebSockets of each account on this server instance, so that one
// account cannot hold more than a set number of them: every socket holds
// buffers and tasks, and a client opening thousands of them (each stalled
// mid-frame) would otherwise make the server hold all of that.
//
// The count lives in this process only: each instance bounds its own
// sockets, which is what its memory depends on, and no dependency call sits
// on the upgrade's path. A mutex guards a small map (one entry per account
// with a socket open here); it is held for in-memory work only.
#include <cstddef>
#include <memory>
#include <optional>

#include "domains/ids.hpp"

namespace davrel::realtime {

class AccountSockets;

// One socket's place in its account's count, given back when the slot is
// destroyed (or moved from and then destroyed: once). Move-only.
class SocketSlot {
 public:
  SocketSlot(SocketSlot&& other) noexcept;
  SocketSlot& operator=(SocketSlot&& other) noexcept;
  SocketSlot(const SocketSlot&) = delete;
  SocketSlot& operator=(const SocketSlot&) = delete;
  ~SocketSlot();

  struct State;

 private:
  friend class AccountSockets;
  SocketSlot(std::shared_ptr<State> state, UserId user) : state_(std::move(state)), user_(user) {}
  void release() noexcept;

  std::shared_ptr<State> state_;  // null once given back or moved from
  UserId user_;
};

// A shared handle; copies share one count.
class AccountSockets {
 public:
  static AccountSockets create();

  // A slot for one more socket of the account, or none when it already
  // holds `limit` slots. Any thread; taking the last slot is decided under
  // the lock, so two callers can never both get it.
  std::optional<SocketSlot> try_take(UserId user, std::size_t limit) const;

  // Slots the account holds now (tests, statistics).
  std::size_t open(UserId user) const;
  // Accounts holding at least one slot.
  std::size_t accounts() const;

 private:
  std::shared_ptr<SocketSlot::State> s_;
};

}  // namespace davrel::realtime
