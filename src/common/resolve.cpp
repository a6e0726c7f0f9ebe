#include "common/resolve.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <charconv>
#include <memory>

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

}  // namespace davrel::net
