// Host names of the database URL are looked up before libpq is called, off
// the I/O thread and within the acquire time-out; libpq gets the addresses.
#include <gtest/gtest.h>

#include <map>

#include "pg/pool.hpp"
#include "pg/session.hpp"
#include "support/run.hpp"
#include "support/slow_dns.hpp"
#include "support/test_db.hpp"

namespace davrel::pg {
namespace {

using namespace std::chrono_literals;
using detail::ConnectOptions;

std::map<std::string, std::string> as_map(const ConnectOptions& opts) { return {opts.begin(), opts.end()}; }

TEST(PgHostLookup, NamesBecomeOneHostEntryPerAddress) {
  const std::map<std::string, Result<std::vector<std::string>, std::string>> dns{
      {"db.test", std::vector<std::string>{"::1", "127.0.0.1"}},
      {"one.test", std::vector<std::string>{"10.0.0.7"}},
      {"bad.test", unexpected(std::string("Host not found"))},
  };
  auto addresses = [&](const std::string& name) { return dns.at(name); };
  struct Case {
    const char* label;
    ConnectOptions in;
    std::vector<std::string> names;  // what is to be looked up
    std::map<std::string, std::string> out;  // host, hostaddr, port afterwards (absent: "")
  };
  const std::vector<Case> cases{
      {"one name, one port for all", {{"host", "db.test"}, {"port", "5433"}}, {"db.test"},
       {{"host", "db.test,db.test"}, {"hostaddr", "::1,127.0.0.1"}, {"port", "5433,5433"}}},
      {"no port: libpq's default stays", {{"host", "one.test"}}, {"one.test"},
       {{"host", "one.test"}, {"hostaddr", "10.0.0.7"}, {"port", ""}}},
      {"socket directory, address and name, a port each",
       {{"host", "/run/postgresql,127.0.0.2,db.test"}, {"port", "1,2,3"}}, {"db.test"},
       {{"host", "/run/postgresql,127.0.0.2,db.test,db.test"}, {"hostaddr", ",,::1,127.0.0.1"}, {"port", "1,2,3,3"}}},
      {"a name without address is left out", {{"host", "bad.test,one.test"}, {"port", "7,8"}},
       {"bad.test", "one.test"}, {{"host", "one.test"}, {"hostaddr", "10.0.0.7"}, {"port", "8"}}},
      {"the same name twice is looked up once", {{"host", "one.test,one.test"}}, {"one.test"},
       {{"host", "one.test,one.test"}, {"hostaddr", "10.0.0.7,10.0.0.7"}, {"port", ""}}},
      {"hostaddr given: nothing to look up", {{"host", "db.test"}, {"hostaddr", "127.0.0.9"}}, {},
       {{"host", "db.test"}, {"hostaddr", "127.0.0.9"}, {"port", ""}}},
      {"addresses only: unchanged", {{"host", "127.0.0.1,::1"}, {"port", "5432"}}, {},
       {{"host", "127.0.0.1,::1"}, {"hostaddr", ""}, {"port", "5432"}}},
      {"ports that fit no host list: left for libpq to refuse", {{"host", "db.test,one.test"}, {"port", "1,2,3"}},
       {}, {{"host", "db.test,one.test"}, {"hostaddr", ""}, {"port", "1,2,3"}}},
      {"no host: libpq's local socket", {{"dbname", "x"}}, {}, {{"host", ""}, {"hostaddr", ""}, {"port", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(detail::names_to_look_up(c.in), c.names);
    auto r = detail::with_addresses(c.in, addresses);
    ASSERT_TRUE(r) << r.error().message;
    auto got = as_map(*r);
    for (const auto& [key, want] : c.out) EXPECT_EQ(got[key], want) << key;
    for (const auto& [key, value] : c.in)
      if (key != "host" && key != "hostaddr" && key != "port") EXPECT_EQ(got[key], value) << key;
  }

  auto none = detail::with_addresses({{"host", "bad.test"}, {"user", "u"}}, addresses);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, Error::Kind::connection);
  EXPECT_NE(none.error().message.find("\"bad.test\""), std::string::npos) << none.error().message;
  EXPECT_NE(none.error().message.find("Host not found"), std::string::npos) << none.error().message;
}

TEST(PgHostLookup, DefaultsSupplyWhatTheOptionsLeaveOut) {
  const ConnectOptions defaults{{"host", "env.test"}, {"port", "6000"}};
  struct Case {
    const char* label;
    ConnectOptions in;
    std::map<std::string, std::string> out;
  };
  const std::vector<Case> cases{
      {"port given", {{"port", "7000"}}, {{"host", "env.test"}, {"port", "7000"}}},
      {"host given", {{"host", "url.test"}}, {{"host", "url.test"}, {"port", "6000"}}},
      {"both given", {{"host", "a.test"}, {"port", "1"}}, {{"host", "a.test"}, {"port", "1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(as_map(detail::with_defaults(c.in, defaults)), c.out);
  }
}

// libpq's defaults (here its environment variables) are read when the URL
// is: a later change of the environment does not move the pool's hosts.
TEST(PgHostLookup, DefaultsAreReadOnceWithTheUrl) {
  ::setenv("PGHOST", "env.test", 1);
  ::setenv("PGPORT", "6000", 1);
  ::unsetenv("PGHOSTADDR");
  auto cfg = ConnectConfig::from_url("postgresql:///db", {}, {});
  ::setenv("PGHOST", "later.test", 1);
  ::setenv("PGPORT", "6001", 1);
  auto url_port = ConnectConfig::from_url("postgresql://url.test:7000/db", {}, {});
  ::unsetenv("PGHOST");
  ::unsetenv("PGPORT");
  ASSERT_TRUE(cfg) << cfg.error().message;
  ASSERT_TRUE(url_port) << url_port.error().message;
  auto options = [](const ConnectConfig& c) {
    ConnectOptions o;
    for (std::size_t i = 0; i < c.keys().size(); ++i) o.emplace_back(c.keys()[i], c.values()[i]);
    return o;
  };
  auto got = as_map(options(*cfg));
  EXPECT_EQ(got["host"], "env.test");
  EXPECT_EQ(got["port"], "6000");
  EXPECT_FALSE(got.contains("hostaddr"));
  EXPECT_EQ(detail::names_to_look_up(options(*cfg)), std::vector<std::string>{"env.test"});
  auto given = as_map(options(*url_port));
  EXPECT_EQ(given["host"], "url.test");
  EXPECT_EQ(given["port"], "7000");
}

// The test server's URL with its loopback address written as `hosts`.
std::string url_with_hosts(const std::string& hosts) {
  std::string url = test::server_url();
  const std::string at = "@127.0.0.1:";
  auto pos = url.find(at);
  if (pos == std::string::npos) throw std::runtime_error("expected the test database at 127.0.0.1: " + url);
  auto slash = url.find('/', pos);
  const std::string port = url.substr(pos + at.size(), slash - pos - at.size());
  std::string out = url.substr(0, pos + 1);
  for (size_t i = 0, start = 0; start <= hosts.size(); ++i) {
    auto comma = hosts.find(',', start);
    std::string h = hosts.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (i) out += ',';
    // A host with its own port keeps it.
    out += h.find(':') != std::string::npos ? h : h + ":" + (h == "closed.test" ? "1" : port);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out + url.substr(slash);
}

// libpq moves to a new socket for the next host, which often gets the
// number of the one it closed: the connection must still go on at once.
TEST(PgHostLookup, HostListGoesPastARefusingHost) {
  boost::asio::io_context io;
  auto pool = Pool::create(io.get_executor(), url_with_hosts("127.0.0.1:1,127.0.0.1"), {.acquire_timeout = 3s});
  ASSERT_TRUE(pool) << pool.error().message;
  const auto start = std::chrono::steady_clock::now();
  auto row = test::block_on(io, pool->query_one("SELECT 1"));
  ASSERT_TRUE(row) << row.error().message;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

// Against the real server, with names whose look-up takes 600 ms each:
// libpq is handed the list of hosts with a port each, leaves out the one
// without an address, goes past the next (nothing listens there) to the
// last, and the I/O thread that asked keeps running its other work
// meanwhile. The names are looked up at the same time.
TEST(PgHostLookup, SlowLookupLeavesTheIoThreadFree) {
  const std::string url = url_with_hosts("missing.test,closed.test,slowdb.test");
  auto out = test::with_slow_dns({{{"slowdb.test", "127.0.0.1"}, {"closed.test", "127.0.0.1"}}, 600ms}, [&]() -> std::string {
    test::WatchedIoThread io;
    auto pool = Pool::create(io.io().get_executor(), url, PoolOptions{.acquire_timeout = 5s});
    if (!pool) return "create: " + pool.error().message;
    const auto start = std::chrono::steady_clock::now();
    auto row = test::run(io.io().get_executor(), pool->query_one("SELECT inet_server_addr()::text"));
    const auto took = std::chrono::steady_clock::now() - start;
    if (!row) return "query: " + row.error().message;
    auto addr = row->get<std::string>(0);
    if (!addr || *addr != "127.0.0.1/32") return "connected to " + (addr ? *addr : addr.error().message);
    // Three look-ups, side by side.
    if (took < 550ms) return "the look-ups were not slow: the test did not test anything";
    if (took > 1100ms) return "the look-ups ran one after another";
    if (io.worst_delay() > 400ms)
      return "the I/O thread was held for " + std::to_string(io.worst_delay().count()) + " ms";
    return {};
  });
  if (!out.ran) GTEST_SKIP() << out.text;
  EXPECT_EQ(out.text, "");
}

// A look-up that outlasts the acquire time-out ends the call at that
// time-out, with the pool's time-out error.
TEST(PgHostLookup, LookupCountsAgainstTheAcquireTimeout) {
  const std::string url = url_with_hosts("slowdb.test");
  auto out = test::with_slow_dns({{{"slowdb.test", "127.0.0.1"}}, 3s}, [&]() -> std::string {
    test::WatchedIoThread io;
    auto pool = Pool::create(io.io().get_executor(), url, PoolOptions{.acquire_timeout = 300ms});
    if (!pool) return "create: " + pool.error().message;
    const auto start = std::chrono::steady_clock::now();
    auto row = test::run(io.io().get_executor(), pool->query_one("SELECT 1"));
    const auto took = std::chrono::steady_clock::now() - start;
    if (row) return "connected although the look-up had not finished";
    if (row.error().kind != Error::Kind::pool_timeout) return "error: " + row.error().message;
    if (took < 250ms || took > 1s)
      return "ended after " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) +
             " ms";
    if (io.worst_delay() > 400ms)
      return "the I/O thread was held for " + std::to_string(io.worst_delay().count()) + " ms";
    return {};
  });
  if (!out.ran) GTEST_SKIP() << out.text;
  EXPECT_EQ(out.text, "");
}

// A host list is for failover: a name that does not resolve in time is
// passed over, as a refusing host is, and the connection goes to the next
// one, whose name resolved at once.
TEST(PgHostLookup, AHostTooSlowToResolveIsPassedOver) {
  const std::string url = url_with_hosts("stalled.test,quick.test");
  test::SlowDns dns{{{"stalled.test", "127.0.0.1"}, {"quick.test", "127.0.0.1"}}, 4s, {{"quick.test", 50ms}}};
  auto out = test::with_slow_dns(dns, [&]() -> std::string {
    test::WatchedIoThread io;
    auto pool = Pool::create(io.io().get_executor(), url, PoolOptions{.acquire_timeout = 2s});
    if (!pool) return "create: " + pool.error().message;
    const auto start = std::chrono::steady_clock::now();
    auto row = test::run(io.io().get_executor(), pool->query_one("SELECT 1"));
    const auto took = std::chrono::steady_clock::now() - start;
    if (!row) return "query: " + row.error().message;
    // Half the acquire time-out goes to the look-ups once one has answered.
    return test::timing_faults(took, 900ms, 1600ms, io);
  });
  if (!out.ran) GTEST_SKIP() << out.text;
  EXPECT_EQ(out.text, "");
}

}  // namespace
}  // namespace davrel::pg
