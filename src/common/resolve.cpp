#include "common/resolve.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

namespace davrel::net {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

using Endpoints = std::vector<tcp::endpoint>;
using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, Endpoints)>;

// Shared by the waiter, the look-up and the deadline: whichever ends first
// fills the channel; the other's answer finds it full and is dropped. The
// look-up keeps the resolver alive until getaddrinfo has returned.
struct Pending {
  explicit Pending(const asio::any_io_executor& ex) : resolver(ex), ch(ex, 1) {}
  tcp::resolver resolver;
  Channel ch;
};

}  // namespace

asio::awaitable<Result<Endpoints, boost::system::error_code>> lookup(asio::any_io_executor ex, std::string host,
                                                                    std::string service,
                                                                    std::chrono::steady_clock::time_point deadline,
                                                                    LookupOptions opts) {
  boost::system::error_code ec;
  auto numeric = asio::ip::make_address(host, ec);
  if (!ec) {
    unsigned short port = 0;
    if (!service.empty()) {
      auto [end, err] = std::from_chars(service.data(), service.data() + service.size(), port);
      if (err != std::errc() || end != service.data() + service.size())
        co_return unexpected(boost::system::error_code(asio::error::service_not_found));
    }
    co_return Endpoints{tcp::endpoint(numeric, port)};
  }
  if (std::chrono::steady_clock::now() >= deadline) co_return unexpected(boost::system::error_code(asio::error::timed_out));

  auto p = std::make_shared<Pending>(ex);
  auto flags = opts.address_configured ? tcp::resolver::address_configured : tcp::resolver::flags();
  p->resolver.async_resolve(host, service, flags, [p](boost::system::error_code rec, tcp::resolver::results_type r) {
    Endpoints out;
    for (const auto& e : r) out.push_back(e.endpoint());
    p->ch.try_send(rec, std::move(out));
  });
  asio::steady_timer timer(ex, deadline);
  timer.async_wait([w = std::weak_ptr<Pending>(p)](boost::system::error_code tec) {
    if (tec) return;
    if (auto p = w.lock()) p->ch.try_send(asio::error::timed_out, Endpoints{});
  });
  auto [rec, found] = co_await p->ch.async_receive(asio::as_tuple(asio::use_awaitable));
  timer.cancel();
  // A look-up still queued behind another is dropped; one already running
  // ends on its own.
  if (rec) p->resolver.cancel();
  if (rec) co_return unexpected(rec);
  if (found.empty()) co_return unexpected(boost::system::error_code(asio::error::host_not_found));
  co_return found;
}

namespace {

using Gathered = asio::experimental::concurrent_channel<void(boost::system::error_code, std::size_t, Endpoints)>;
// What the waiter of lookup_all holds; the look-up threads hold it weakly,
// so an answer that comes after the waiter has gone finds nothing to fill.
struct Gather {
  Gather(const asio::any_io_executor& ex, std::size_t n) : ch(ex, n + 2) {}
  Gathered ch;
};

constexpr std::size_t kSettled = static_cast<std::size_t>(-1);
constexpr std::size_t kDeadline = static_cast<std::size_t>(-2);

std::atomic<int> threads_running{0};

boost::system::error_code addrinfo_error(int rc) {
  switch (rc) {
    case EAI_NONAME:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
      return asio::error::host_not_found;
    case EAI_AGAIN: return asio::error::host_not_found_try_again;
    case EAI_SERVICE: return asio::error::service_not_found;
    case EAI_FAMILY: return asio::error::address_family_not_supported;
    case EAI_MEMORY: return asio::error::no_memory;
    case EAI_SYSTEM: return boost::system::error_code(errno, boost::system::system_category());
    default: return asio::error::no_recovery;
  }
}

// getaddrinfo, on the calling thread.
std::pair<boost::system::error_code, Endpoints> resolve_here(const std::string& host, const std::string& service,
                                                             bool address_configured) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = address_configured ? AI_ADDRCONFIG : 0;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), service.empty() ? nullptr : service.c_str(), &hints, &found);
  if (rc != 0) return {addrinfo_error(rc), {}};
  Endpoints out;
  for (addrinfo* a = found; a; a = a->ai_next) {
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    tcp::endpoint ep;
    std::memcpy(ep.data(), a->ai_addr, a->ai_addrlen);
    out.push_back(ep);
  }
  ::freeaddrinfo(found);
  if (out.empty()) return {asio::error::host_not_found, {}};
  return {{}, std::move(out)};
}

}  // namespace

asio::awaitable<std::vector<LookupResult>> lookup_all(asio::any_io_executor ex, std::vector<std::string> hosts,
                                                      std::string service,
                                                      std::chrono::steady_clock::time_point settle,
                                                      std::chrono::steady_clock::time_point deadline,
                                                      LookupOptions opts) {
  const std::size_t n = hosts.size();
  std::vector<std::optional<LookupResult>> answers(n);
  auto g = std::make_shared<Gather>(ex, n);
  std::size_t answered = 0;
  bool any_found = false;
  auto record = [&](std::size_t i, boost::system::error_code ec, Endpoints eps) {
    if (answers[i]) return;
    ++answered;
    if (ec) {
      answers[i] = unexpected(ec);
    } else {
      any_found = true;
      answers[i] = std::move(eps);
    }
  };

  for (std::size_t i = 0; i < n; ++i) {
    boost::system::error_code ec;
    auto numeric = asio::ip::make_address(hosts[i], ec);
    if (!ec) {
      unsigned short port = 0;
      const auto* end = service.data() + service.size();
      if (!service.empty() && (std::from_chars(service.data(), end, port).ptr != end)) {
        record(i, asio::error::service_not_found, {});
      } else {
        record(i, {}, Endpoints{tcp::endpoint(numeric, port)});
      }
      continue;
    }
    if (threads_running.fetch_add(1) >= kMaxLookupThreads) {
      threads_running.fetch_sub(1);
      record(i, asio::error::try_again, {});
      continue;
    }
    try {
      std::thread([w = std::weak_ptr<Gather>(g), host = hosts[i], service, i, ac = opts.address_configured] {
        auto [rec, eps] = resolve_here(host, service, ac);
        if (auto gather = w.lock()) gather->ch.try_send(rec, i, std::move(eps));
        threads_running.fetch_sub(1);
      }).detach();
    } catch (const std::system_error& e) {
      threads_running.fetch_sub(1);
      record(i, e.code(), {});
    }
  }

  asio::steady_timer settle_timer(ex, settle), deadline_timer(ex, deadline);
  auto mark = [w = std::weak_ptr<Gather>(g)](std::size_t which) {
    return [w, which](boost::system::error_code tec) {
      if (tec) return;
      if (auto gather = w.lock()) gather->ch.try_send(boost::system::error_code{}, which, Endpoints{});
    };
  };
  bool settled = std::chrono::steady_clock::now() >= settle;
  if (!settled) settle_timer.async_wait(mark(kSettled));
  deadline_timer.async_wait(mark(kDeadline));

  while (answered < n && !(settled && any_found) && std::chrono::steady_clock::now() < deadline) {
    auto [rec, which, eps] = co_await g->ch.async_receive(asio::as_tuple(asio::use_awaitable));
    if (which == kDeadline) break;
    if (which == kSettled) {
      settled = true;
      continue;
    }
    record(which, rec, std::move(eps));
  }
  settle_timer.cancel();
  deadline_timer.cancel();

  std::vector<LookupResult> out;
  out.reserve(n);
  for (auto& a : answers) out.push_back(a ? std::move(*a) : LookupResult(unexpected(asio::error::timed_out)));
  co_return out;
}

}  // namespace davrel::net
