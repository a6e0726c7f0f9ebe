/*
 * Tries to connect in a loop, sleeping on one reused timer between attempts, and returns the first
 * live connection or the last attempt's error. The policy sets the waits and may carry a callback,
 * which hears of a failure before the sleep begins.
 */
#include "valkey/retry.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <random>

namespace davrel::valkey {

RetryPolicy RetryPolicy::with_base(std::optional<std::chrono::milliseconds> base) {
  RetryPolicy policy;
  if (base) policy.first_base = policy.later_base = *base;
  return policy;
}

boost::asio::awaitable<Result<Connection, Error>> connect_with_retry(boost::asio::any_io_executor ex, Url url,
                                                                     RetryPolicy policy, Options options) {
  // Jitter only spreads reconnecting servers apart; it needs no secrecy.
  std::mt19937_64 rng{std::random_device{}()};
  boost::asio::steady_timer timer(ex);
  for (int attempt = 1;; ++attempt) {
    auto conn = co_await Connection::connect(ex, url, options);
    if (conn) co_return std::move(*conn);
    // Tested before a wait is chosen, so no sleep follows the final failure; the callback reads
    // the error before it is moved out.
    if (attempt == RetryPolicy::kAttempts) {
      if (policy.on_failure) policy.on_failure(attempt, conn.error(), std::nullopt);
      co_return unexpected(std::move(conn).error());
    }
    const auto base = attempt == 1 ? policy.first_base : policy.later_base;
    // A base of 0 draws from [0, 0] and retries at once; a negative base would break the
    // distribution's precondition.
    std::uniform_int_distribution<long long> extra(0, base.count());
    const std::chrono::milliseconds wait = base + std::chrono::milliseconds(extra(rng));
    if (policy.on_failure) policy.on_failure(attempt, conn.error(), wait);
    timer.expires_after(wait);
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
}

}  // namespace davrel::valkey
