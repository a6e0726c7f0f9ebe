#pragma once
// The first connection at start-up: one attempt and up to six retries.
//
// The wait before the first retry is a random value in [first_base,
// 2*first_base] (1-2 s by default); before each later retry in [later_base,
// 2*later_base] (60-120 s by default). The attempts themselves have no time
// limit of their own. After the seventh failed attempt its error is returned.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <optional>

#include "common/result.hpp"
#include "valkey/connection.hpp"
#include "valkey/error.hpp"
#include "valkey/url.hpp"

namespace davrel::valkey {

struct RetryPolicy {
  static constexpr int kAttempts = 7;

  std::chrono::milliseconds first_base{1000};
  std::chrono::milliseconds later_base{60000};
  // Told about each failed attempt (numbered from 1) and the wait chosen
  // before the next one (none after the last). For logging and tests.
  std::function<void(int attempt, const Error& error, std::optional<std::chrono::milliseconds> next_wait)>
      on_failure;

  // The defaults, with both bases set to `base` when given (tests shorten
  // the waits so).
  static RetryPolicy with_base(std::optional<std::chrono::milliseconds> base);
};

boost::asio::awaitable<Result<Connection, Error>> connect_with_retry(boost::asio::any_io_executor ex, Url url,
                                                                     RetryPolicy policy = {},
                                                                     Options options = {});

}  // namespace davrel::valkey
