#pragma once
// A piece put into the spool while room is being made for it (which takes
// a moment): refused for want of room, it asks again every Spool::retry(),
// for at most the spool's room_wait() -- unless it may not wait (a list's
// piece, whose producer holds a database connection): then it is asked
// once.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <optional>

#include "http/spool.hpp"

namespace davrel::http::detail {

// Runs `attempt` (a Result<void, Spool::Refusal>) until it succeeds, it is
// refused for good, the wait is over (at once without `may_wait`) or
// `gone()`: the last outcome then.
// `gone` is asked before every attempt, so an attempt never runs after
// what it writes to has gone.
template <class Attempt, class Gone>
boost::asio::awaitable<Result<void, Spool::Refusal>> with_room(const Spool& spool, boost::asio::any_io_executor ex,
                                                               bool may_wait, Attempt attempt, Gone gone) {
  const auto deadline = std::chrono::steady_clock::now() + spool.room_wait();
  Result<void, Spool::Refusal> r = unexpected(Spool::Refusal::wait);
  std::optional<boost::asio::steady_timer> pause;
  while (!gone()) {
    r = attempt();
    if (r || r.error() != Spool::Refusal::wait || !may_wait || std::chrono::steady_clock::now() >= deadline) break;
    if (!pause) pause.emplace(ex);
    pause->expires_after(spool.retry());
    co_await pause->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  co_return r;
}

}  // namespace davrel::http::detail
