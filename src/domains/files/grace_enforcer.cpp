#include "domains/files/grace_enforcer.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

#include "common/logging.hpp"
#include "common/result.hpp"

namespace davrel::files::grace_period {
namespace {

// One enforcement pass. Deleting the files of vantles whose grace period has
// expired comes with the file storage feature; until then a pass finds
// nothing to do.
boost::asio::awaitable<Result<void, std::string>> enforce_once(const pg::Pool&, const objectstore::SeaweedClient&) {
  co_return Result<void, std::string>{};
}

}  // namespace

boost::asio::awaitable<void> run_grace_period_enforcer(pg::Pool db, objectstore::SeaweedClient seaweed) {
  auto log = logging::get("davrel_server::objectstore::grace");
  log->info("Grace period enforcer started (checking every hour)");
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    timer.expires_after(std::chrono::hours(1));
    co_await timer.async_wait(boost::asio::use_awaitable);
    auto r = co_await enforce_once(db, seaweed);
    if (!r) log->error("Grace period enforcement error: {}", r.error());
  }
}

}  // namespace davrel::files::grace_period
