#include "http/http1_send.hpp"
#include "http/spool_room.hpp"

#include "common/logging.hpp"

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <sys/sendfile.h>
#include <sys/socket.h>

namespace davrel::http::detail {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

std::size_t total(const Sender::Parts& parts) {
  std::size_t n = 0;
  for (auto p : parts) n += p.size();
  return n;
}

void consume(Sender::Parts& parts, std::size_t n) {
  for (auto& p : parts) {
    const auto k = std::min(n, p.size());
    p.remove_prefix(k);
    n -= k;
  }
}

std::string_view refusal_text(Spool::Refusal r) {
  switch (r) {
    case Spool::Refusal::wait: return "the spool is full";
    case Spool::Refusal::too_large: return "the answer is larger than a connection may spool";
    case Spool::Refusal::failed: return "the spool could not write it";
  }
  return "the spool refused it";
}

}  // namespace

Sender::Sender(tcp::socket& socket, Watchdog& watchdog, UnsentBound& unsent, const Shared& shared, bool may_spool,
               bool large, std::uint64_t client)
    : socket_(socket),
      watchdog_(watchdog),
      unsent_(unsent),
      shared_(shared),
      may_spool_(may_spool && shared.spool != nullptr),
      client_(client) {
  // A write that would wait says so at once. Set once per connection:
  // setting it is a system call even when it is set already.
  error_code ec;
  if (!socket_.non_blocking()) socket_.non_blocking(true, ec);
  if (may_spool_ && large) {
    unsent_.for_large_answer();
    if (unsent_.bounded()) proof_from_ = watchdog_.taken();
  }
}

bool Sender::fail(std::string_view why, bool client_left) {
  if (failure_.empty()) failure_ = why;
  left_ = left_ || client_left;
  return false;
}

bool Sender::gone() {
  if (!socket_.is_open() || (tenant_ && tenant_->closing())) return true;
  char c;
  const auto n = ::recv(socket_.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

asio::awaitable<bool> Sender::send(Parts parts) {
  if (!failure_.empty()) co_return false;
  if (total(parts) == 0) co_return true;
  if (!file_) co_return co_await to_socket(parts);
  // Once a piece went to the spool, every later one follows it there.
  // Whether the client is still there is asked first: one that takes
  // nothing makes no write of the file fail.
  if (gone()) co_return fail("the client went away", true);
  co_return co_await to_spool(parts);
}

asio::awaitable<bool> Sender::to_socket(Parts& parts) {
  const auto& o = shared_.options;
  std::optional<asio::steady_timer> grace;
  while (total(parts) != 0) {
    if (!socket_.is_open()) co_return fail("the connection was closed", true);
    watchdog_.expires_after(o.io_timeout);
    error_code ec;
    // What the kernel takes now, without waiting.
    const auto n = socket_.write_some(
        std::array{asio::buffer(parts[0]), asio::buffer(parts[1]), asio::buffer(parts[2]), asio::buffer(parts[3])}, ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again)
      co_return fail("the client went away", true);
    if (n > 0) {
      watchdog_.handed(n);
      consume(parts, n);
      // The client shows it reads when it took a proof's worth while its
      // answer was written from memory.
      if (unsent_.bounded() && owing_) {
        const auto took = watchdog_.taken();
        if (took - std::min(took, proof_from_) >= UnsentBound::kProof) unsent_.lift();
      }
      continue;
    }
    if (!owing_) {
      owing_ = true;
      watchdog_.owe();
    }
    if (!may_spool_) {
      co_await socket_.async_wait(tcp::socket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return fail("the client went away", true);
      continue;
    }
    if (waited_ >= o.spool_after) {
      // The client has had its time to take this answer: the rest goes to
      // the spool.
      unsent_.slow();
      tenant_ = shared_.spool->tenant(watchdog_.closer(), client_, watchdog_.taken() >= Spool::kProven);
      co_return co_await to_spool(parts);
    }
    if (!grace) grace.emplace(socket_.get_executor());
    grace->expires_after(std::chrono::duration_cast<Clock::duration>(o.spool_after) - waited_);
    const auto before = Clock::now();
    auto [order, wait_ec, timer_ec] =
        co_await asio::experimental::make_parallel_group(socket_.async_wait(tcp::socket::wait_write, asio::deferred),
                                                         grace->async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    waited_ += Clock::now() - before;
    if (order[0] == 0 && wait_ec) co_return fail("the client went away", true);
  }
  // All with the kernel: owed only until the client takes it (a producer
  // slow to make the next piece is not the client's fault).
  if (owing_) watchdog_.handed_all();
  owing_ = false;
  co_return true;
}

asio::awaitable<bool> Sender::to_spool(Parts& parts) {
  auto& spool = *shared_.spool;
  const auto stored = co_await with_room(
      spool, socket_.get_executor(), !at_once_,
      [&]() -> Result<void, Spool::Refusal> {
        if (!file_) {
          auto file = spool.open_growing(tenant_, at_once_);
          if (!file) return unexpected(file.error());
          file_ = std::move(*file);
        }
        for (auto& part : parts) {
          if (part.empty()) continue;
          if (auto r = file_->append(part, at_once_); !r) return r;
          part = {};
        }
        return {};
      },
      [&] { return gone(); });
  if (!stored) {
    if (gone()) co_return fail("the client went away", true);
    co_return fail(refusal_text(stored.error()));
  }
  // Its client's rate is measured from the answer's first spooled bytes on
  // (anew once it had nothing left there), and it gets what the kernel
  // takes of them now: the producer never waits for it.
  watchdog_.spooling(tenant_, spool.options().young);
  if (!send_spooled()) co_return fail("the client went away", true);
  co_return true;
}

bool Sender::send_spooled() {
  const auto size = static_cast<off_t>(file_->size());
  while (file_at_ < size) {
    const auto n = ::sendfile(socket_.native_handle(), file_->fd(), &file_at_,
                              static_cast<std::size_t>(std::min<off_t>(size - file_at_, 1 << 20)));
    if (n > 0) {
      watchdog_.handed(static_cast<std::size_t>(n));
      file_->sent(static_cast<std::size_t>(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
      return false;
    } else if (errno != EINTR) {
      break;
    }
  }
  return true;
}

asio::awaitable<bool> Sender::put(std::string_view bytes) { co_return co_await put_after({}, bytes); }

asio::awaitable<bool> Sender::put_now(std::string_view bytes) {
  at_once_ = true;
  const bool ok = co_await put_after({}, bytes);
  at_once_ = false;
  co_return ok;
}

asio::awaitable<bool> Sender::put_after(std::string_view head, std::string_view bytes) {
  // An empty chunk would end the body.
  if (!chunked_ || bytes.empty()) co_return co_await send({head, bytes, {}, {}});
  char size[20];
  auto end = std::to_chars(size, size + sizeof size - 2, bytes.size(), 16).ptr;
  *end++ = '\r';
  *end++ = '\n';
  co_return co_await send({head, std::string_view(size, static_cast<std::size_t>(end - size)), bytes, "\r\n"});
}

asio::awaitable<bool> Sender::finish() {
  if (chunked_ && !co_await send({"0\r\n\r\n", {}, {}, {}})) co_return false;
  if (file_) {
    // The rest as the client takes it, each send within io_timeout of the
    // one before.
    for (;;) {
      watchdog_.expires_after(shared_.options.io_timeout);
      if (!send_spooled()) co_return fail("the client went away", true);
      if (file_at_ == static_cast<off_t>(file_->size())) break;
      error_code ec;
      co_await socket_.async_wait(tcp::socket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return fail("the client went away", true);
    }
    file_.reset();
  }
  watchdog_.handed_all();
  co_return true;
}

}  // namespace davrel::http::detail
