#include "http/outlet.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <sys/sendfile.h>
#include <unistd.h>

namespace davrel::http::detail {

namespace asio = boost::asio;

namespace {

std::size_t total(const Outlet::Parts& parts) {
  std::size_t n = 0;
  for (auto p : parts) n += p.size();
  return n;
}

std::string_view refusal_text(Spool::Refusal r) {
  switch (r) {
    case Spool::Refusal::wait: return "the spool is full";
    case Spool::Refusal::too_large: return "the answer is larger than a connection may spool";
    case Spool::Refusal::failed: return "the spool could not write it";
  }
  return "the spool refused it";
}

// Runs `attempt` (a Result<void, Spool::Refusal>) until it succeeds, it is
// refused for good, the wait for room is over (at once without `may_wait`)
// or `gone()`: the last outcome then. Room is being made meanwhile (closing
// others takes a moment), so a refusal for want of it asks again every
// Spool::retry(). `gone` is asked before every attempt, so an attempt never
// runs after what it writes to has gone.
template <class Attempt, class Gone>
asio::awaitable<Result<void, Spool::Refusal>> with_room(const Spool& spool, asio::any_io_executor ex, bool may_wait,
                                                       Attempt attempt, Gone gone) {
  const auto deadline = Outlet::Clock::now() + spool.room_wait();
  Result<void, Spool::Refusal> r = unexpected(Spool::Refusal::wait);
  std::optional<asio::steady_timer> pause;
  while (!gone()) {
    r = attempt();
    if (r || r.error() != Spool::Refusal::wait || !may_wait || Outlet::Clock::now() >= deadline) break;
    if (!pause) pause.emplace(ex);
    pause->expires_after(spool.retry());
    co_await pause->async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return r;
}

}  // namespace

bool Outlet::fail(std::string_view why, bool client_left) {
  if (failure_.empty()) failure_ = why;
  left_ = left_ || client_left;
  return false;
}

asio::awaitable<bool> Outlet::put(Port& port, Parts parts, bool at_once) {
  if (!failure_.empty()) co_return false;
  const auto grace = std::chrono::duration_cast<Clock::duration>(port.shared.options.spool_after);
  while (total(parts) != 0) {
    // Once some of the answer went to the spool, the rest follows it there.
    if (file_) co_return co_await to_file(port, parts, at_once);
    if (!port.offer(parts)) co_return fail("the client went away", true);
    if (total(parts) == 0) break;
    if (!port.may_spool) {
      if (!co_await port.wait(Clock::time_point::max())) co_return fail("the client went away", true);
      continue;
    }
    // The client has had its time to take this answer: the rest goes to the
    // spool.
    if (waited_ >= grace) co_return co_await to_file(port, parts, at_once);
    const auto before = Clock::now();
    const bool here = co_await port.wait(before + (grace - waited_));
    waited_ += Clock::now() - before;
    if (!here) co_return fail("the client went away", true);
  }
  co_return true;
}

asio::awaitable<bool> Outlet::to_file(Port& port, Parts& parts, bool at_once) {
  auto& spool = *port.shared.spool;
  if (!port.holder) port.holder = spool.holder(port.watchdog.closer(), port.client);
  const auto holder = port.holder;
  const auto ex = port.watchdog.socket().get_executor();
  auto gone = [&] { return port.gone() || holder->closing(); };
  // With nothing of the connection's left in the spool when these bytes
  // are stored, its client's rate is measured anew from them on (as the
  // spool forgets the rate it was told).
  bool anew = false;
  auto stored = Result<void, Spool::Refusal>{};
  if (!file_) {
    // The file begins with what the port holds unsent (which it may send
    // more of while this waits for room), and takes its place only then.
    std::unique_ptr<Spool::File> file;
    stored = co_await with_room(
        spool, ex, !at_once,
        [&]() -> Result<void, Spool::Refusal> {
          if (!file) {
            auto f = spool.open_growing(holder);
            if (!f) return unexpected(f.error());
            file = std::move(*f);
          }
          anew = anew || !holder->owes();
          return file->append(port.unsent());
        },
        gone);
    if (stored) {
      file_ = std::move(file);
      port.unsent_spooled();
    }
  }
  std::size_t added = 0;
  if (stored)
    stored = co_await with_room(
        spool, ex, !at_once,
        [&]() -> Result<void, Spool::Refusal> {
          for (auto& part : parts) {
            if (part.empty()) continue;
            anew = anew || !holder->owes();
            if (auto r = file_->append(part); !r) return r;
            added += part.size();
            part = {};
          }
          return {};
        },
        gone);
  if (!stored) {
    if (gone()) co_return fail("the client went away", true);
    co_return fail(refusal_text(stored.error()));
  }
  port.watchdog.report_to(holder, spool.options().report_period, anew);
  // The producer never waits for the client: it gets what can go now.
  if (!port.spooled(added)) co_return fail("the client went away", true);
  co_return true;
}

ssize_t Outlet::read(std::uint8_t* buf, std::size_t n) {
  // A read of a file the process wrote moments ago: from the page cache.
  n = std::min(n, unsent_in_file());
  if (n == 0) return 0;
  const auto r = ::pread(file_->fd(), buf, n, read_at_);
  if (r <= 0) return -1;
  read_at_ += r;
  file_->sent(static_cast<std::size_t>(r));
  return r;
}

bool Outlet::send_file(Watchdog& watchdog) {
  const int socket = watchdog.socket().native_handle();
  const auto size = static_cast<off_t>(file_->size());
  while (read_at_ < size) {
    const auto n = ::sendfile(socket, file_->fd(), &read_at_,
                              static_cast<std::size_t>(std::min<off_t>(size - read_at_, 1 << 20)));
    if (n > 0) {
      watchdog.handed(static_cast<std::size_t>(n));
      file_->sent(static_cast<std::size_t>(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
      return false;
    } else if (errno != EINTR) {
      break;
    }
  }
  return true;
}

}  // namespace davrel::http::detail
