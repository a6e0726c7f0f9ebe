// The server's host name is looked up off the I/O thread, within the
// connection attempt's time-out.
#include <gtest/gtest.h>

#include "harness.hpp"
#include "support/run.hpp"
#include "support/slow_dns.hpp"
#include "valkey/connection.hpp"

namespace davrel::valkey {
namespace {

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

// The shared test server under a name whose look-up takes `delay`; the
// body connects with `command_timeout` and tells how it went.
struct Case {
  const char* label;
  Ms delay;
  Ms command_timeout;
  bool connects;
  Ms at_least, at_most;  // how long the connect takes
};

TEST(ValkeyHostLookup, SlowLookupNeitherHoldsTheIoThreadNorOutlastsTheAttempt) {
  Url url = testing::shared_server_url();
  ASSERT_EQ(url.host, "127.0.0.1");
  url.host = "slowkv.test";
  const Case cases[] = {
      {"slow, within the time-out: connects", 600ms, 5000ms, true, 550ms, 3000ms},
      {"slower than the time-out: fails at it", 3000ms, 300ms, false, 250ms, 2000ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto out = test::with_slow_dns({{{"slowkv.test", "127.0.0.1"}}, c.delay}, [&]() -> std::string {
      test::WatchedIoThread io;
      const auto start = std::chrono::steady_clock::now();
      auto conn = test::run(io.io().get_executor(),
                            Connection::connect(io.io().get_executor(), url, Options{.command_timeout = c.command_timeout}));
      const auto took = std::chrono::steady_clock::now() - start;
      std::string fault;
      if (conn && !c.connects) fault = "connected although the look-up had not finished; ";
      if (!conn && c.connects) fault = "connect: " + conn.error().message + "; ";
      if (conn) {
        auto pong = test::run(io.io().get_executor(), conn->ping());
        if (!pong) fault += "ping: " + pong.error().message + "; ";
      }
      return fault + test::timing_faults(took, c.at_least, c.at_most, io);
    });
    if (!out.ran) GTEST_SKIP() << out.text;
    EXPECT_EQ(out.text, "");
  }
}

}  // namespace
}  // namespace davrel::valkey
