/*
 * Runs connect_with_retry against a port that refuses throughout and against one where a server
 * appears after the first failure. Both tests watch through the policy's on_failure hook, which
 * reports each failed attempt and the wait to follow, and both shorten the base waits to keep the
 * run quick.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

#include "harness.hpp"
#include "valkey/retry.hpp"

namespace davrel::valkey {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

struct Failure {
  int attempt;
  Error error;
  std::optional<milliseconds> next_wait;
  std::chrono::steady_clock::time_point at;
};

// The hook captures this, so the Recorder must stay in place for as long as the policy is in use.
// The lock is there because the hook may run on a pool thread.
struct Recorder {
  std::mutex m;
  std::vector<Failure> failures;
  void install(RetryPolicy& p) {
    p.on_failure = [this](int attempt, const Error& e, std::optional<milliseconds> wait) {
      std::lock_guard lock(m);
      failures.push_back({attempt, e, wait, std::chrono::steady_clock::now()});
    };
  }
};

TEST(ValkeyRetry, SevenAttemptsWithWaitsWithinBoundsThenTheLastError) {
  testing::Runtime rt;
  testing::RefusingPort refusing;
  Url nowhere = *parse_url("redis://127.0.0.1:" + std::to_string(refusing.port()));
  RetryPolicy policy;
  policy.first_base = 10ms;
  policy.later_base = 30ms;
  Recorder rec;
  rec.install(policy);

  const auto t0 = std::chrono::steady_clock::now();
  auto r = rt.run(connect_with_retry(rt.executor(), nowhere, policy));
  const auto elapsed = std::chrono::steady_clock::now() - t0;

  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Error::Kind::connection);
  EXPECT_NE(r.error().message.find("cannot connect"), std::string::npos) << r.error().message;
  ASSERT_EQ(rec.failures.size(), 7u);
  milliseconds total{0};
  for (std::size_t i = 0; i < rec.failures.size(); ++i) {
    const auto& f = rec.failures[i];
    SCOPED_TRACE(f.attempt);
    EXPECT_EQ(f.attempt, static_cast<int>(i) + 1);
    EXPECT_EQ(f.error.kind, Error::Kind::connection);
    if (i == 6) {
      EXPECT_FALSE(f.next_wait);  // no wait after the last attempt
      continue;
    }
    ASSERT_TRUE(f.next_wait);
    // The first wait must fall within 10 to 20 ms and the other five within 30 to 60 ms, at most
    // 320 ms together, which leaves ample room under the 2 s limit below.
    const milliseconds base = i == 0 ? 10ms : 30ms;
    EXPECT_GE(*f.next_wait, base);
    EXPECT_LE(*f.next_wait, 2 * base);
    total += *f.next_wait;
    // The next attempt really waited that long.
    EXPECT_GE(rec.failures[i + 1].at - f.at, *f.next_wait);
  }
  EXPECT_GE(elapsed, total);
  EXPECT_LT(elapsed, 2s);
}

TEST(ValkeyRetry, SucceedsOnALaterAttempt) {
  testing::Runtime rt;
  const std::uint16_t port = testing::unused_port();
  const Url url = *parse_url("redis://127.0.0.1:" + std::to_string(port));
  // Declared after rt and so destroyed before it: the server is stopped while the pool's threads
  // still exist.
  std::optional<testing::PrivateRedis> redis;
  RetryPolicy policy;
  policy.first_base = 20ms;
  policy.later_base = 20ms;
  int failures = 0;
  // The server comes up on the URL's port after the first failed attempt.
  policy.on_failure = [&](int, const Error&, std::optional<milliseconds>) {
    // emplace() returns once the server is listening, so the second attempt finds it and the count
    // stays at 1.
    if (++failures == 1) redis.emplace(std::vector<std::string>{}, port);
  };
  auto conn = rt.run(connect_with_retry(rt.executor(), url, policy));
  ASSERT_TRUE(conn) << conn.error().message;
  EXPECT_EQ(failures, 1);
  EXPECT_TRUE(rt.run(conn->ping()));
}

}  // namespace
}  // namespace davrel::valkey
