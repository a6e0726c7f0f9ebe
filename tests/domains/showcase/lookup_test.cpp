// Link-preview fetches with a host name that is slow to look up: the
// address it stands for still passes the address policy, and a fetch ends
// at its time-out even while the look-up hangs.
#include <gtest/gtest.h>

#include "domains/showcase/fetcher.hpp"
#include "page_server.hpp"
#include "support/run.hpp"
#include "support/slow_dns.hpp"

namespace davrel {
namespace {

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

TEST(FetcherHostLookup, SlowNameIsCheckedAndBounded) {
  struct Case {
    const char* label;
    Ms delay, timeout;
    const char* allow;  // the allow list of internal networks
    bool fetched;
    Ms at_least, at_most;
  };
  const Case cases[] = {
      {"slow, allowed: fetched", 600ms, 5000ms, "127.0.0.1/32", true, 550ms, 3000ms},
      {"slow, a loopback address not allowed: refused", 600ms, 5000ms, "", false, 550ms, 3000ms},
      {"slower than the time-out: ends at it", 3000ms, 300ms, "127.0.0.1/32", false, 250ms, 2000ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto out = test::with_slow_dns({{{"slowpage.test", "127.0.0.1"}}, c.delay}, [&]() -> std::string {
      test::PageServer server;
      server.on("/p", test::PageServer::page("<title>hello</title>"));
      showcase::FetchSettings settings;
      settings.timeout = c.timeout;
      settings.policy = *showcase::AddressPolicy::parse(c.allow);
      showcase::Fetcher fetcher(settings);
      test::WatchedIoThread io;
      const auto start = std::chrono::steady_clock::now();
      auto page = test::run(io.io().get_executor(),
                            fetcher.fetch("http://slowpage.test:" + std::to_string(server.port()) + "/p"));
      const auto took = std::chrono::steady_clock::now() - start;
      std::string fault;
      if (page.has_value() != c.fetched) fault = page ? "fetched; " : "not fetched; ";
      if (page && page->body.find("hello") == std::string::npos) fault += "body: " + page->body + "; ";
      if (!c.fetched && !server.requests().empty()) fault += "the server was reached; ";
      return fault + test::timing_faults(took, c.at_least, c.at_most, io);
    });
    if (!out.ran) GTEST_SKIP() << out.text;
    EXPECT_EQ(out.text, "");
  }
}

}  // namespace
}  // namespace davrel
