// The store's host name is looked up on libcurl's resolver thread: a slow
// look-up holds no I/O thread, and a call ends at its time-out even while
// the look-up still hangs.
#include <gtest/gtest.h>

#include <curl/curl.h>

#include "objectstore/curl_engine.hpp"
#include "support/process.hpp"
#include "support/run.hpp"
#include "support/slow_dns.hpp"

namespace davrel::objectstore {
namespace {

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

TEST(ObjectStoreHostLookup, ThisLibcurlResolvesOnItsOwnThread) {
  EXPECT_NE(curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_ASYNCHDNS, 0)
      << "without its threaded resolver libcurl would look names up on the engine's thread";
}

TEST(ObjectStoreHostLookup, SlowLookupEndsAtTheCallsTimeout) {
  std::string url = test::need_env("DAVREL_TEST_SEAWEEDFS_URL");
  const std::string loopback = "://127.0.0.1:";
  auto at = url.find(loopback);
  ASSERT_NE(at, std::string::npos) << url;
  url.replace(at, loopback.size(), "://slowstore.test:");
  struct Case {
    const char* label;
    Ms delay, timeout;
    bool answers;
    Ms at_least, at_most;
  };
  const Case cases[] = {
      {"slow, within the time-out: answered", 600ms, 5000ms, true, 550ms, 3000ms},
      {"slower than the time-out: fails at it", 3000ms, 300ms, false, 250ms, 2000ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto out = test::with_slow_dns({{{"slowstore.test", "127.0.0.1"}}, c.delay}, [&]() -> std::string {
      test::WatchedIoThread io;
      CurlEngine engine;
      HttpCall call;
      call.url = url + "/dir/status";
      call.max_reply_bytes = 4096;
      call.timeout = c.timeout;
      const auto start = std::chrono::steady_clock::now();
      auto reply = test::run(io.io().get_executor(), engine.perform(call));
      const auto took = std::chrono::steady_clock::now() - start;
      std::string fault;
      if (reply && !c.answers) fault = "answered although the look-up had not finished; ";
      if (!reply && c.answers) fault = "call: " + reply.error() + "; ";
      if (reply && reply->status == 0) fault += "no status; ";
      return fault + test::timing_faults(took, c.at_least, c.at_most, io);
    });
    if (!out.ran) GTEST_SKIP() << out.text;
    EXPECT_EQ(out.text, "");
  }
}

}  // namespace
}  // namespace davrel::objectstore
