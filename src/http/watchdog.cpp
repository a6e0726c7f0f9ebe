// A connection's watchdog (its deadline and the pace its client must keep
// while it is owed answer bytes) and its bound on unsent bytes.
#include "common/logging.hpp"
#include "http/connection.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <linux/sockios.h>
#include <utility>

namespace davrel::http::detail {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

Watchdog::Watchdog(tcp::socket socket, std::chrono::milliseconds granularity, PaceOptions pace)
    : socket_(std::move(socket)), timer_(socket_.get_executor()), granularity_(granularity), pace_(pace) {}

void Watchdog::start() { arm(); }

void Watchdog::stop() {
  stopped_ = true;
  spooling_.reset();
  on_close_ = nullptr;
  timer_.cancel();
}

void Watchdog::close_now() {
  if (stopped_) return;
  expired_ = true;
  deadline_ = Clock::time_point::min();
  error_code ec;
  socket_.shutdown(tcp::socket::shutdown_both, ec);
  socket_.close(ec);
  if (auto action = std::exchange(on_close_, nullptr)) action();
}

std::function<void()> Watchdog::closer() {
  return [w = weak_from_this(), ex = timer_.get_executor()] {
    asio::post(ex, [w] {
      if (auto self = w.lock()) self->close_now();
    });
  };
}

std::size_t Watchdog::taken() const {
  int n = 0;
  if (stopped_ || !socket_.is_open() || ::ioctl(fd(), SIOCOUTQ, &n) != 0 || n < 0) return handed_;
  return handed_ - std::min(handed_, static_cast<std::size_t>(n));
}

std::size_t Watchdog::rate_over(Clock::duration d, std::size_t took) const {
  const auto secs = std::chrono::duration<double>(d).count();
  if (secs <= 0) return 0;
  int segment = 0;
  socklen_t len = sizeof segment;
  if (stopped_ || !socket_.is_open() || ::getsockopt(fd(), IPPROTO_TCP, TCP_MAXSEG, &segment, &len) != 0 || segment < 0)
    segment = 0;
  return static_cast<std::size_t>(static_cast<double>(took + 2 * static_cast<std::size_t>(segment)) / secs);
}

void Watchdog::spooling(std::shared_ptr<Spool::Tenant> tenant, std::chrono::milliseconds young) {
  if (!tenant) {
    spooling_.reset();
  } else {
    // A new tenant, or a new spell of the same one (it had nothing left in
    // the spool): what its client took before says nothing of now.
    if (!spooling_ || tenant != spooling_->tenant || tenant->spell() != spooling_->spell) {
      if (!spooling_) spooling_ = std::make_unique<Spooling>();
      spooling_->start = Clock::now();
      spooling_->taken = taken();
      spooling_->spell = tenant->spell();
    }
    spooling_->tenant = std::move(tenant);
    spooling_->look = young / 3;
  }
  // The timer may sleep longer than a look: wake it to look on time.
  if (!stopped_ && timer_.expiry() > Clock::now() + look_every()) timer_.cancel();
}

// Four looks a window judge the pace at most a quarter window late; while
// spooling, three a `young` keep the spool's rates fresh enough to choose
// whom to close. Never less than a millisecond apart, so that a zero
// setting cannot spin.
std::chrono::milliseconds Watchdog::look_every() const {
  auto every = pace_.options().window / 4;
  if (spooling_) every = std::min(every, spooling_->look);
  return std::max(every, std::chrono::milliseconds(1));
}

void Watchdog::owe() {
  queued_ = true;
  if (pace_.owing() || stopped_) return;
  const auto now = Clock::now();
  pace_.owe(now, taken());
  // The timer may sleep longer than a look: wake it to look on time.
  if (timer_.expiry() > now + look_every()) timer_.cancel();
}

void Watchdog::arm() {
  auto now = Clock::now();
  if (deadline_ <= now) {
    close_now();
    return;
  }
  // A deadline far away (or none) is re-checked now and then, so that
  // moving it earlier later is noticed.
  const auto every = pace_.owing() ? look_every() : granularity_;
  timer_.expires_at(std::min(deadline_, now + every));
  timer_.async_wait([self = shared_from_this()](const error_code& ec) { self->on_timer(ec); });
}

void Watchdog::on_timer(const error_code&) {
  // Cancelled: stopped, or woken early to look sooner.
  if (stopped_) return;
  if (pace_.owing()) {
    const auto now = Clock::now();
    const auto took = taken();
    if (!queued_ && took >= handed_) {
      pace_.settle();
      spooling_.reset();
      arm();
      return;
    }
    if (!pace_.look(now, took)) {
      logging::get(logging::kServerTarget)
          ->debug("closing a connection whose client took less than {} bytes a second of its answers over {} ms",
                  pace_.options().min_rate, pace_.options().window.count());
      close_now();
      return;
    }
    if (spooling_) {
      const auto since = took - std::min(took, spooling_->taken);
      spooling_->tenant->report(rate_over(now - spooling_->start, since), since);
    }
  }
  arm();
}

void UnsentBound::set(State s) {
  state_ = s;
  if (!socket_.is_open()) return;
  // 0 is the system's default: no bound.
  const int lowat = s == State::bounded ? static_cast<int>(kSourcePiece) : 0;
  ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowat, sizeof lowat);
}

}  // namespace davrel::http::detail
