#pragma once
// An executor that runs work as the one it wraps does and carries a slot
// naming the client the work is for, so that a shared resource deep below a
// handler (the database pool) can serve its waiting clients in turn without
// every call passing the key along. A connection (or an HTTP/2 stream) runs
// on one slot for its life; its router writes the client there once the
// request's turn is taken, so naming a client costs no new coroutine.
//
// Slots are never freed, only reused, and hold a plain number (the hash of
// the client's key): a copy of an executor that outlives its work reads the
// client its slot serves next, which can misplace one statement in line and
// nothing more. Two clients whose hashes meet share one place in line.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>

#include <atomic>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>

namespace davrel {

struct ClientSlot {
  std::atomic<std::uint64_t> client{0};  // 0: nobody named

  // A slot of its own for the lease's holder, back to the free ones when
  // the lease goes (its client cleared).
  class Lease {
   public:
    Lease();
    ~Lease();
    Lease(Lease&& o) noexcept : slot_(std::exchange(o.slot_, nullptr)) {}
    Lease& operator=(Lease&&) = delete;
    ClientSlot* get() const noexcept { return slot_; }

   private:
    ClientSlot* slot_;
  };
};

template <class Inner>
class ClientExecutor {
 public:
  ClientExecutor(Inner inner, ClientSlot* slot) noexcept : inner_(std::move(inner)), slot_(slot) {}

  const Inner& inner() const noexcept { return inner_; }
  ClientSlot* slot() const noexcept { return slot_; }

  template <class F>
  void execute(F&& f) const {
    inner_.execute(std::forward<F>(f));
  }

  template <class P>
  auto query(const P& p) const noexcept(noexcept(boost::asio::query(std::declval<const Inner&>(), p)))
      -> decltype(boost::asio::query(std::declval<const Inner&>(), p)) {
    return boost::asio::query(inner_, p);
  }
  template <class P>
  auto require(const P& p) const
      -> ClientExecutor<std::decay_t<decltype(boost::asio::require(std::declval<const Inner&>(), p))>> {
    return {boost::asio::require(inner_, p), slot_};
  }
  template <class P>
  auto prefer(const P& p) const
      -> ClientExecutor<std::decay_t<decltype(boost::asio::prefer(std::declval<const Inner&>(), p))>> {
    return {boost::asio::prefer(inner_, p), slot_};
  }

  friend bool operator==(const ClientExecutor& a, const ClientExecutor& b) noexcept {
    return a.slot_ == b.slot_ && a.inner_ == b.inner_;
  }

 private:
  Inner inner_;
  ClientSlot* slot_;
};

// The executor of the server's threads, as a connection's coroutine sees it.
using ClientIoExecutor = ClientExecutor<boost::asio::io_context::executor_type>;

// The slot `ex` carries; none when it is no ClientIoExecutor.
inline ClientSlot* slot_of(const boost::asio::any_io_executor& ex) noexcept {
  if (const auto* c = ex.target<ClientIoExecutor>()) return c->slot();
  return nullptr;
}

// The client the current work is for, when its executor names one.
inline std::optional<std::uint64_t> client_of(const boost::asio::any_io_executor& ex) noexcept {
  if (auto* s = slot_of(ex)) return s->client.load(std::memory_order_relaxed);
  return std::nullopt;
}

// `ex` carrying `slot` when it is an io_context's executor (plain or with a
// slot already); else `ex` as it is.
inline boost::asio::any_io_executor with_slot(const boost::asio::any_io_executor& ex, ClientSlot* slot) noexcept {
  if (const auto* io = ex.target<boost::asio::io_context::executor_type>()) return ClientIoExecutor(*io, slot);
  if (const auto* c = ex.target<ClientIoExecutor>()) return ClientIoExecutor(c->inner(), slot);
  return ex;
}

}  // namespace davrel
