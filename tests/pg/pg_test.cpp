// The PostgreSQL client against a real server: parameter and column types,
// errors, the pool's limits and order, concurrency, broken connections,
// cancellation and transactions.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <deque>
#include <future>
#include <atomic>
#include <mutex>
#include <limits>
#include <set>
#include <thread>

#include "common/client_executor.hpp"
#include "pg/pool.hpp"
#include "pg/session.hpp"
#include "support/test_db.hpp"

namespace davrel::pg {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using davrel::test::block_on;

Timestamp ts(const char* rfc3339) { return *parse_rfc3339(rfc3339); }

class PgTest : public ::testing::Test {
 protected:
  explicit PgTest(PoolOptions opts = {}) : db_(false) {
    auto p = Pool::create(io_.get_executor(), db_.url(), opts);
    EXPECT_TRUE(p) << (p ? "" : p.error().message);
    pool_.emplace(std::move(*p));
  }
  template <class T>
  T run(asio::awaitable<T> aw) {
    return block_on(io_, std::move(aw));
  }

  asio::io_context io_;
  test::TestDatabase db_;
  std::optional<Pool> pool_;
};

// One value against the server, both ways: the server reads the parameter
// as `text` (its own text form of the value, none for NULL), and the client
// reads the server's value of `text` back as `value`. Each way is checked
// against the server rather than against the other, so that a fault the
// client's writing and reading share (an epoch, a byte order, an array's
// layout) shows too, as it would not in a value sent and read back.
template <class T>
void agrees(Pool& pool, asio::io_context& io, const std::string& type, const T& value,
            const std::optional<std::string>& text, const std::string& label) {
  SCOPED_TRACE(label);
  auto sent = block_on(io, pool.query_one("SELECT ($1::" + type + ")::text", value));
  ASSERT_TRUE(sent) << sent.error().message;
  auto as_text = sent->template get<std::optional<std::string>>(0);
  ASSERT_TRUE(as_text) << as_text.error().message;
  EXPECT_EQ(*as_text, text) << "the server read the parameter as another value";
  auto read = block_on(io, pool.query_one("SELECT ($1::text)::" + type, text));
  ASSERT_TRUE(read) << read.error().message;
  auto got = read->template get<T>(0);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, value) << "the client read the server's value as another";
}

TEST_F(PgTest, ParameterAndColumnTypesRoundTrip) {
  auto& p = *pool_;
  const auto u1 = *Uuid::parse("0b3e5a10-7c2d-4e8f-9a01-23456789abcd");
  const auto u2 = *Uuid::parse("ffffffff-0000-4000-8000-000000000001");
  const std::string odd = "h\xC3\xA9llo \xE2\x9C\x93 'quoted' \\";
  agrees<std::string>(p, io_, "text", odd, odd, "text");
  agrees<std::string>(p, io_, "text", "", "", "empty text");
  agrees<std::string>(p, io_, "varchar(20)", "varchar", "varchar", "varchar");
  agrees<bool>(p, io_, "bool", true, "true", "bool true");
  agrees<bool>(p, io_, "bool", false, "false", "bool false");
  agrees<std::int16_t>(p, io_, "int2", std::numeric_limits<std::int16_t>::min(), "-32768", "int2 min");
  agrees<std::int16_t>(p, io_, "int2", 258, "258", "int2 of two bytes");
  agrees<std::int32_t>(p, io_, "int4", std::numeric_limits<std::int32_t>::min(), "-2147483648", "int4 min");
  agrees<std::int32_t>(p, io_, "int4", std::numeric_limits<std::int32_t>::max(), "2147483647", "int4 max");
  agrees<std::int32_t>(p, io_, "int4", 16909060, "16909060", "int4 of four bytes");
  agrees<std::int64_t>(p, io_, "int8", std::numeric_limits<std::int64_t>::min(), "-9223372036854775808", "int8 min");
  agrees<std::int64_t>(p, io_, "int8", std::numeric_limits<std::int64_t>::max(), "9223372036854775807", "int8 max");
  agrees<std::int64_t>(p, io_, "int8", 72623859790382856, "72623859790382856", "int8 of eight bytes");
  agrees<double>(p, io_, "float8", -1.25e300, "-1.25e+300", "float8");
  agrees<float>(p, io_, "real", 0.12f, "0.12", "float4");
  agrees<Uuid>(p, io_, "uuid", u1, "0b3e5a10-7c2d-4e8f-9a01-23456789abcd", "uuid");
  agrees<Timestamp>(p, io_, "timestamptz", ts("2026-04-01T12:34:56.123456Z"), "2026-04-01 12:34:56.123456+00",
                    "timestamptz");
  agrees<Timestamp>(p, io_, "timestamptz", ts("1969-12-31T23:59:59.999999Z"), "1969-12-31 23:59:59.999999+00",
                    "before both epochs");
  agrees<Timestamp>(p, io_, "timestamptz", ts("2200-01-01T00:00:00Z"), "2200-01-01 00:00:00+00", "far future");
  agrees<Bytea>(p, io_, "bytea", Bytea{{0, 1, 0x7f, 0x80, 0xff, 0}}, "\\x00017f80ff00", "bytea");
  agrees<Bytea>(p, io_, "bytea", Bytea{}, "\\x", "empty bytea");
  agrees<Json>(p, io_, "jsonb", Json{R"({"a": [1, "x\"y"], "b": null})"}, R"({"a": [1, "x\"y"], "b": null})", "jsonb");
  agrees<std::vector<std::string>>(p, io_, "text[]", std::vector<std::string>{"a", "b,c", "q\"uote", "", "{x}", "NULL"},
                                   R"({a,"b,c","q\"uote","","{x}","NULL"})", "text[]");
  agrees<std::vector<std::string>>(p, io_, "text[]", std::vector<std::string>{}, "{}", "empty text[]");
  agrees<std::vector<Uuid>>(p, io_, "uuid[]", std::vector<Uuid>{u1, u2},
                            "{0b3e5a10-7c2d-4e8f-9a01-23456789abcd,ffffffff-0000-4000-8000-000000000001}", "uuid[]");
  agrees<std::optional<std::int32_t>>(p, io_, "int4", std::optional<std::int32_t>{}, std::nullopt, "NULL int4");
  agrees<std::optional<std::string>>(p, io_, "text", std::optional<std::string>{"x"}, "x", "non-null optional");
  agrees<std::optional<Timestamp>>(p, io_, "timestamptz", std::optional<Timestamp>{}, std::nullopt, "NULL timestamptz");
  struct UserTag {};
  agrees<Id<UserTag>>(p, io_, "uuid", Id<UserTag>(u2), "ffffffff-0000-4000-8000-000000000001", "typed id");
}

TEST_F(PgTest, ServerSideTypesDecode) {
  ASSERT_TRUE(run(pool_->exec_batch(
      "CREATE TYPE mood AS ENUM ('calm', 'busy');"
      "CREATE TABLE t (m mood, tags varchar(10)[], r real, n numeric, c char(3), at timestamp)")));
  // Untyped text parameters fit enum and varchar[] columns without a cast.
  auto ins = run(pool_->execute("INSERT INTO t VALUES ($1, $2, $3, 12.5, 'ab', '2026-04-01 10:00')", "busy",
                                std::vector<std::string>{"x", "y"}, 0.5));
  ASSERT_TRUE(ins) << ins.error().message;
  EXPECT_EQ(*ins, 1u);
  auto row = run(pool_->query_one("SELECT m, tags, r, n, c, at, sum(9007199254740993::bigint) OVER () FROM t"));
  ASSERT_TRUE(row) << row.error().message;
  auto all = row->as<std::string, std::vector<std::string>, float, double, std::string, Timestamp, std::int64_t>();
  ASSERT_TRUE(all) << all.error().message;
  auto [m, tags, r, n, c, at, sum] = *all;
  EXPECT_EQ(m, "busy");
  EXPECT_EQ(tags, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(r, 0.5f);
  EXPECT_EQ(n, 12.5);
  EXPECT_EQ(c, "ab ");
  EXPECT_EQ(at, ts("2026-04-01T10:00:00Z"));
  EXPECT_EQ(sum, 9007199254740993LL);  // numeric (SUM of bigint) read exactly
  EXPECT_EQ(*row->get<std::string>("m"), "busy");
  auto json = run(pool_->query_one(R"(SELECT '{ "kept" :  "as written" }'::json)"));
  ASSERT_TRUE(json);
  EXPECT_EQ(json->get<Json>(0)->text, R"({ "kept" :  "as written" })");
}

TEST_F(PgTest, SessionIsUtcIsoUtf8) {
  auto row = run(pool_->query_one(
      "SELECT current_setting('TimeZone'), current_setting('DateStyle'), current_setting('client_encoding'), "
      "'2026-04-01'::timestamptz, $1::timestamptz::text",
      ts("2026-04-01T00:00:00.5Z")));
  ASSERT_TRUE(row) << row.error().message;
  auto v = row->as<std::string, std::string, std::string, Timestamp, std::string>();
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ(std::get<0>(*v), "UTC");
  EXPECT_EQ(std::get<1>(*v), "ISO, MDY");
  EXPECT_EQ(std::get<2>(*v), "UTF8");
  EXPECT_EQ(std::get<3>(*v), ts("2026-04-01T00:00:00Z"));
  EXPECT_EQ(std::get<4>(*v), "2026-04-01 00:00:00.5+00");
}

TEST_F(PgTest, DecodeProblemsAreErrorValues) {
  auto row = run(pool_->query_one(
      "SELECT 'text'::text AS t, NULL::int4 AS n, 5::int4 AS i, 1.5::numeric AS f, 'infinity'::timestamptz AS inf"));
  ASSERT_TRUE(row) << row.error().message;
  auto expect_decode = [](const auto& res, const char* label) {
    SCOPED_TRACE(label);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind, Error::Kind::decode);
    EXPECT_FALSE(res.error().message.empty());
  };
  expect_decode(row->get<std::int32_t>(0), "text as int32");
  expect_decode(row->get<std::int32_t>(1), "NULL into a non-optional");
  expect_decode(row->get<std::int16_t>(2), "int4 narrowed to int16");
  expect_decode(row->get<std::int64_t>(3), "numeric with a fraction as int64");
  expect_decode(row->get<Timestamp>(4), "infinite timestamp");
  expect_decode(row->get<Uuid>(0), "text as uuid");
  expect_decode(row->get<std::string>(9), "column out of range");
  expect_decode(row->get<std::string>("missing"), "no such column name");
  expect_decode(row->as<std::string>(), "wrong column count");
  auto n = row->get<std::optional<std::int32_t>>("n");
  ASSERT_TRUE(n);
  EXPECT_FALSE(n->has_value());
  EXPECT_EQ(*row->get<std::int64_t>(2), 5);  // widening is fine
}

TEST_F(PgTest, ServerErrorsCarryTheirSqlstate) {
  ASSERT_TRUE(run(pool_->exec_batch("CREATE TABLE u (name text CONSTRAINT u_name_key UNIQUE)")));
  ASSERT_TRUE(run(pool_->execute("INSERT INTO u VALUES ($1)", "a")));
  auto dup = run(pool_->execute("INSERT INTO u VALUES ($1)", "a"));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().kind, Error::Kind::server);
  EXPECT_EQ(dup.error().sqlstate, "23505");
  EXPECT_TRUE(dup.error().is_unique_violation());
  EXPECT_EQ(dup.error().message, "duplicate key value violates unique constraint \"u_name_key\"");
  EXPECT_EQ(dup.error().constraint, "u_name_key");

  auto syntax = run(pool_->query("SELEC 1"));
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().sqlstate, "42601");

  // A batch stops at its first error and reports it.
  auto batch = run(pool_->exec_batch("SELECT 1; SELECT 1/0; SELECT 'never'::int4"));
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().sqlstate, "22012");

  auto nul = run(pool_->query("SELECT $1::text", std::string("a\0b", 3)));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().kind, Error::Kind::encode);

  // The failed statements left the pooled connection usable.
  EXPECT_TRUE(run(pool_->query("SELECT 1")));
  EXPECT_EQ(pool_->status().size, 1);
}

TEST_F(PgTest, RowCountHelpers) {
  ASSERT_TRUE(run(pool_->exec_batch("CREATE TABLE n (v int4); INSERT INTO n VALUES (1), (2), (3)")));
  auto none = run(pool_->query_one("SELECT v FROM n WHERE v > 10"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, Error::Kind::no_row);
  auto many = run(pool_->query_one("SELECT v FROM n"));
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().kind, Error::Kind::no_row);
  auto opt = run(pool_->query_opt("SELECT v FROM n WHERE v = $1", 7));
  ASSERT_TRUE(opt);
  EXPECT_FALSE(opt->has_value());
  auto opt2 = run(pool_->query_opt("SELECT v FROM n WHERE v = $1", 2));
  ASSERT_TRUE(opt2 && opt2->has_value());
  EXPECT_EQ(*(*opt2)->get<std::int32_t>(0), 2);
  auto all = run(pool_->query("SELECT v FROM n ORDER BY v"));
  ASSERT_TRUE(all);
  std::vector<int> seen;
  for (auto r : *all) seen.push_back(*r.get<std::int32_t>(0));
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
  auto upd = run(pool_->execute("UPDATE n SET v = v + 1 WHERE v >= $1", 2));
  ASSERT_TRUE(upd);
  EXPECT_EQ(*upd, 2u);
}

TEST_F(PgTest, LargeValuesCrossTheSocketBothWays) {
  // Far larger than the socket buffers: sending must wait for the socket to
  // drain and reading must follow many arrivals.
  Bytea big;
  big.bytes.resize(24 * 1024 * 1024);
  for (size_t i = 0; i < big.bytes.size(); ++i) big.bytes[i] = static_cast<std::uint8_t>(i * 7 + (i >> 13));
  auto row = run(pool_->query_one("SELECT $1::bytea, length($1)", big));
  ASSERT_TRUE(row) << row.error().message;
  EXPECT_EQ(*row->get<std::int32_t>(1), static_cast<int>(big.bytes.size()));
  EXPECT_TRUE(*row->get<Bytea>(0) == big);
}

TEST_F(PgTest, BrokenIdleConnectionIsReplaced) {
  auto pid = run(pool_->query_one("SELECT pg_backend_pid()"));
  ASSERT_TRUE(pid);
  int old_pid = *pid->get<std::int32_t>(0);
  db_.exec("SELECT pg_terminate_backend(" + std::to_string(old_pid) + ")");
  std::this_thread::sleep_for(100ms);
  // The test before hand-out notices and opens a new connection.
  auto again = run(pool_->query_one("SELECT pg_backend_pid()"));
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_NE(*again->get<std::int32_t>(0), old_pid);
  EXPECT_EQ(pool_->status().size, 1);
}

TEST_F(PgTest, ConnectionBrokenWhileHeldIsNotReturned) {
  {
    auto conn = run(pool_->acquire());
    ASSERT_TRUE(conn);
    auto pid = run(conn->query_one("SELECT pg_backend_pid()"));
    db_.exec("SELECT pg_terminate_backend(" + std::to_string(*pid->get<std::int32_t>(0)) + ")");
    auto r = run(conn->query("SELECT 1"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Error::Kind::connection);
  }  // given back here
  EXPECT_EQ(pool_->status().size, 0);
  EXPECT_EQ(pool_->status().idle, 0);
}

TEST_F(PgTest, CancelledQueryDoesNotReturnItsConnection) {
  using namespace asio::experimental::awaitable_operators;
  auto pool = *pool_;
  auto start = std::chrono::steady_clock::now();
  auto v = run([](Pool pool) -> asio::awaitable<std::variant<Result<Rows, Error>, std::tuple<boost::system::error_code>>> {
    asio::steady_timer t(co_await asio::this_coro::executor, 200ms);
    co_return co_await (pool.query("SELECT pg_sleep(30)") || t.async_wait(asio::as_tuple(asio::use_awaitable)));
  }(pool));
  EXPECT_EQ(v.index(), 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(pool.status().size, 0);  // closed, not put back mid-statement
  auto after = run(pool.query_one("SELECT 42"));
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ(*after->get<std::int32_t>(0), 42);
}

TEST_F(PgTest, TransactionCommitsOrRollsBack) {
  ASSERT_TRUE(run(pool_->exec_batch("CREATE TABLE tx (v int4)")));
  auto ok = run(pool_->transaction([](Connection& c) -> asio::awaitable<Result<int, Error>> {
    if (auto r = co_await c.execute("INSERT INTO tx VALUES (1)"); !r) co_return unexpected(r.error());
    if (auto r = co_await c.execute("INSERT INTO tx VALUES (2)"); !r) co_return unexpected(r.error());
    co_return 7;
  }));
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(*ok, 7);

  auto failed = run(pool_->transaction([](Connection& c) -> asio::awaitable<Result<void, Error>> {
    if (auto r = co_await c.execute("INSERT INTO tx VALUES (3)"); !r) co_return unexpected(r.error());
    co_return unexpected(Error::make(Error::Kind::server, "caller gave up"));
  }));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "caller gave up");

  // A body that swallows a failed statement must not be reported as committed.
  auto swallowed = run(pool_->transaction([](Connection& c) -> asio::awaitable<Result<void, Error>> {
    (void)co_await c.execute("INSERT INTO tx VALUES (4)");
    (void)co_await c.execute("INSERT INTO tx VALUES ('not a number')");
    co_return Result<void, Error>{};
  }));
  ASSERT_FALSE(swallowed);
  EXPECT_EQ(swallowed.error().sqlstate, "25P02");

  EXPECT_EQ(db_.scalar("SELECT string_agg(v::text, ',' ORDER BY v) FROM tx"), "1,2");
  EXPECT_EQ(pool_->status().size, 1);
}

class SmallPoolTest : public PgTest {
 protected:
  static PoolOptions one() {
    PoolOptions o;
    o.max_connections = 1;
    return o;
  }
  SmallPoolTest() : PgTest(one()) {}
};

// Runs `work` on the pool on behalf of `client` (as a request's handler does).
template <class T>
T run_as(asio::io_context& io, std::uint64_t client, asio::awaitable<T> work) {
  ClientSlot::Lease slot;
  slot.get()->client = client;
  // (co_spawn needs a default-constructible result, hence the optional.)
  auto wrapped = [](asio::awaitable<T> w) -> asio::awaitable<std::optional<T>> { co_return co_await std::move(w); };
  auto f = asio::co_spawn(ClientIoExecutor(io.get_executor(), slot.get()), wrapped(std::move(work)), asio::use_future);
  io.restart();
  while (f.wait_for(0s) != std::future_status::ready) io.run_one();
  return std::move(*f.get());
}

TEST_F(PgTest, AcquireTimesOutAfterFiveSecondsWhenAllTwentyAreHeld) {
  // Four clients at their share of five each hold the whole pool.
  std::vector<Connection> held;
  for (int i = 0; i < 20; ++i) {
    auto c = run_as(io_, 100 + i / 5, pool_->acquire());
    ASSERT_TRUE(c) << c.error().message;
    held.push_back(std::move(*c));
  }
  auto start = std::chrono::steady_clock::now();
  auto late = run(pool_->query("SELECT 1"));
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, Error::Kind::pool_timeout);
  EXPECT_EQ(late.error().message, "pool timed out while waiting for an open connection");
  EXPECT_GE(waited, 4900ms);
  EXPECT_LT(waited, 6500ms);
  EXPECT_EQ(pool_->status().size, 20);
  EXPECT_EQ(pool_->status().waiting, 0);
  held.pop_back();
  EXPECT_TRUE(run(pool_->query("SELECT 1")));
}

TEST_F(SmallPoolTest, WaitersAreServedInArrivalOrder) {
  auto first = run(pool_->acquire());
  ASSERT_TRUE(first);
  std::optional<Connection> holder(std::move(*first));
  std::vector<int> order;
  int finished = 0;
  io_.restart();
  for (int i = 0; i < 5; ++i) {
    asio::co_spawn(
        io_,
        [&, i]() -> asio::awaitable<void> {
          auto r = co_await pool_->query_one("SELECT $1::int4", i);
          if (r) order.push_back(*r->get<std::int32_t>(0));
          ++finished;
        },
        asio::detached);
    // Let this one reach the queue before the next arrives.
    while (pool_->status().waiting < i + 1) io_.run_one();
  }
  holder.reset();  // hand the connection over
  while (finished < 5) io_.run_one();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(pool_->status().size, 1);
}

// Waiting clients take turns: with one connection held and a client that
// queued three requests ahead of another's one, the other is served second,
// not last; each client's own come in order. A client's first connection,
// held 50 ms, puts its next requests behind those that came within 50 ms
// after them; single statements (queued and pipelined) take one statement
// per client before a second of any.
TEST_F(SmallPoolTest, WaitingClientsAreServedInTurn) {
  const std::vector<std::pair<char, int>> queued = {{'A', 1}, {'A', 2}, {'A', 3}, {'B', 1}};
  for (const bool statements : {false, true}) {
    SCOPED_TRACE(statements ? "single statements" : "connections");
    auto first = run(pool_->acquire());
    ASSERT_TRUE(first);
    std::optional<Connection> holder(std::move(*first));
    std::vector<std::string> order;
    std::deque<ClientSlot::Lease> slots;
    int finished = 0;
    io_.restart();
    for (std::size_t i = 0; i < queued.size(); ++i) {
      const auto [client, n] = queued[i];
      const std::string name = std::string(1, client) + std::to_string(n);
      auto& slot = slots.emplace_back();
      // New clients in each round: the first round's use is not held against the second's.
      slot.get()->client = static_cast<std::uint64_t>(client) + (statements ? 1000 : 0);
      asio::co_spawn(
          ClientIoExecutor(io_.get_executor(), slot.get()),
          [&, name]() -> asio::awaitable<void> {
            if (statements) {
              if (auto r = co_await pool_->query_one("SELECT $1::text", name)) order.push_back(*r->get<std::string>(0));
            } else if (auto c = co_await pool_->acquire()) {
              order.push_back(name);
              if (name == "A1") {
                asio::steady_timer hold(io_, std::chrono::milliseconds(50));
                co_await hold.async_wait(asio::use_awaitable);
              }
            }
            ++finished;
          },
          asio::detached);
      while (pool_->status().waiting < static_cast<int>(i) + 1) io_.run_one();
    }
    holder.reset();
    while (finished < static_cast<int>(queued.size())) io_.run_one();
    EXPECT_EQ(order, (std::vector<std::string>{"A1", "B1", "A2", "A3"}));
    EXPECT_EQ(pool_->status().waiting, 0);
  }
}

// A client holds at most its share of the pool (a quarter: one of four
// here): its next request waits although connections are free, another
// client's is served at once, and the waiter gets the client's own
// connection when that comes back.
TEST(PgPoolShareTest, AClientHoldsAtMostItsShare) {
  test::TestDatabase db(false);
  asio::io_context io;
  PoolOptions o;
  o.max_connections = 4;
  auto pool = Pool::create(io.get_executor(), db.url(), o);
  ASSERT_TRUE(pool) << pool.error().message;
  auto first = run_as(io, 1, pool->acquire());
  ASSERT_TRUE(first) << first.error().message;
  std::optional<Connection> a1(std::move(*first));
  ClientSlot::Lease a_slot;
  a_slot.get()->client = 1;
  bool a2_done = false;
  asio::co_spawn(
      ClientIoExecutor(io.get_executor(), a_slot.get()),
      [&]() -> asio::awaitable<void> {
        auto r = co_await pool->query_one("SELECT 2");
        EXPECT_TRUE(r) << r.error().message;
        a2_done = true;
      },
      asio::detached);
  io.restart();
  while (pool->status().waiting < 1) io.run_one();
  EXPECT_EQ(pool->status().size, 1) << "client 1's second request opened a connection past its share";
  auto b = run_as(io, 2, pool->query_one("SELECT 3"));
  ASSERT_TRUE(b) << b.error().message;
  EXPECT_FALSE(a2_done);
  EXPECT_EQ(pool->status().waiting, 1);
  a1.reset();
  io.restart();
  while (!a2_done) io.run_one();
  EXPECT_EQ(pool->status().waiting, 0);
}

// Statements queued behind a busy connection are sent to it together when it
// frees up: each caller still gets its own answer, one that fails leaves the
// others alone, and a prepared form gone stale is run again.
TEST_F(SmallPoolTest, QueuedStatementsEachGetTheirOwnAnswer) {
  ASSERT_TRUE(run(pool_->exec_batch("CREATE TABLE q (a int4)")));
  ASSERT_TRUE(run(pool_->execute("INSERT INTO q VALUES ($1)", 7)));
  ASSERT_TRUE(run(pool_->query("SELECT * FROM q WHERE a = $1", 7)));  // prepared with one column
  auto first = run(pool_->acquire());
  ASSERT_TRUE(first);
  ASSERT_TRUE(run(first->exec_batch("ALTER TABLE q ADD COLUMN b text DEFAULT 'two'")));
  std::optional<Connection> holder(std::move(*first));

  struct Case {
    std::string sql;
    std::int32_t arg;
    std::string want;  // the first column as text, or "error <sqlstate>"
  };
  const std::vector<Case> cases = {
      {"SELECT ($1::int4 * 2)::text", 1, "2"},
      {"SELECT (1 / $1::int4)::text", 0, "error 22012"},  // division by zero
      {"SELECT ($1::int4 * 2)::text", 2, "4"},
      {"SELECT no_such_column FROM q WHERE a = $1", 1, "error 42703"},  // cannot be prepared
      {"SELECT b FROM q WHERE a = $1", 7, "two"},  // new text, prepared on the way
      {"SELECT ($1::int4 * 2)::text", 3, "6"},
      {"SELECT * FROM q WHERE a = $1", 7, "7"},  // result shape changed since preparing
      {"INSERT INTO q VALUES ($1) RETURNING a::text", 8, "8"},
      {"SELECT count(*)::text FROM q WHERE a >= $1", 0, "2"},
      {"SELECT ($1::int4 * 2)::text", 4, "8"},  // more than fit in one batch
  };
  std::vector<std::string> got(cases.size());
  int finished = 0;
  io_.restart();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    asio::co_spawn(
        io_,
        [&, i]() -> asio::awaitable<void> {
          auto r = co_await pool_->query_one(cases[i].sql, cases[i].arg);
          if (!r) {
            got[i] = "error " + r.error().sqlstate;
          } else if (auto text = r->get<std::string>(0)) {
            got[i] = *text;
          } else if (auto number = r->get<std::int32_t>(0)) {
            got[i] = std::to_string(*number);
          }
          ++finished;
        },
        asio::detached);
    while (pool_->status().waiting < static_cast<int>(i) + 1) io_.run_one();
  }
  holder.reset();
  while (finished < static_cast<int>(cases.size())) io_.run_one();
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(got[i], cases[i].want) << cases[i].sql;
  EXPECT_EQ(pool_->status().size, 1);
  // The connection is clean afterwards: a transaction on it works.
  auto tx = run(pool_->transaction([](Connection& c) -> asio::awaitable<Result<std::uint64_t, Error>> {
    co_return co_await c.execute("DELETE FROM q WHERE a = $1", 8);
  }));
  ASSERT_TRUE(tx) << tx.error().message;
  EXPECT_EQ(*tx, 1u);
}

// A connection that is never idle is not closed for idleness: handed from
// one statement to the next past the idle time-out, it stays the same.
TEST(PgPoolIdleTest, ConnectionInConstantUseOutlivesTheIdleTimeOut) {
  test::TestDatabase db(false);
  asio::io_context io;
  PoolOptions o;
  o.max_connections = 1;
  o.idle_timeout = 100ms;
  auto pool = Pool::create(io.get_executor(), db.url(), o);
  ASSERT_TRUE(pool) << pool.error().message;
  std::set<std::int32_t> backends;
  int failures = 0;
  const auto until = std::chrono::steady_clock::now() + 400ms;
  for (int worker = 0; worker < 3; ++worker) {
    asio::co_spawn(
        io,
        [&, p = *pool]() -> asio::awaitable<void> {
          while (std::chrono::steady_clock::now() < until) {
            auto r = co_await p.query_one("SELECT pg_backend_pid()");
            if (r)
              backends.insert(*r->get<std::int32_t>(0));
            else
              ++failures;
          }
        },
        asio::detached);
  }
  io.run();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(backends.size(), 1u);
}

TEST_F(PgTest, SharedAcrossThreads) {
  constexpr int kTasks = 300;
  std::atomic<int> ok{0}, failed{0}, max_size{0};
  auto guard = asio::make_work_guard(io_);
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) threads.emplace_back([&] { io_.run(); });
  std::atomic<int> done{0};
  for (int i = 0; i < kTasks; ++i) {
    asio::co_spawn(
        io_,
        [&, i, pool = *pool_]() -> asio::awaitable<void> {
          for (int k = 0; k < 5; ++k) {
            auto r = co_await pool.query_one("SELECT $1::int8 * 2, pg_sleep(0.001)", std::int64_t{i * 10 + k});
            if (r && *r->get<std::int64_t>(0) == 2 * (i * 10 + k)) {
              ++ok;
            } else {
              ++failed;
            }
            int s = pool.status().size;
            int m = max_size.load();
            while (s > m && !max_size.compare_exchange_weak(m, s)) {
            }
          }
          ++done;
        },
        asio::detached);
  }
  while (done < kTasks) std::this_thread::sleep_for(10ms);
  guard.reset();
  io_.stop();
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, kTasks * 5);
  EXPECT_EQ(failed, 0);
  EXPECT_LE(max_size, 20);
  EXPECT_GT(max_size, 1);
}

// Several single-threaded contexts (as the server's I/O workers are) share
// one pool. Between bursts of statements the backends of all idle pooled
// connections are terminated; no statement of the next burst may fail, and
// the pool stays within its bound.
TEST(PgWorkersTest, KilledIdleBackendsNeverAnswerTheNextBurst) {
  test::TestDatabase db(false);
  constexpr int kContexts = 4;
  std::vector<std::unique_ptr<asio::io_context>> ctxs;
  std::vector<std::thread> threads;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (int i = 0; i < kContexts; ++i) {
    ctxs.push_back(std::make_unique<asio::io_context>(1));
    guards.push_back(asio::make_work_guard(*ctxs.back()));
  }
  for (auto& c : ctxs) threads.emplace_back([io = c.get()] { io->run(); });
  auto pool = Pool::create(ctxs[0]->get_executor(), db.url());
  ASSERT_TRUE(pool) << pool.error().message;

  std::atomic<int> max_size{0};
  auto burst = [&](int round) {
    constexpr int kTasks = 60;
    std::atomic<int> done{0};
    std::mutex mu;
    std::vector<std::string> failures;
    for (int i = 0; i < kTasks; ++i) {
      asio::co_spawn(
          *ctxs[i % kContexts],
          [&, i, p = *pool]() -> asio::awaitable<void> {
            auto r = co_await p.query_one("SELECT $1::int8 + 1, pg_sleep(0.002)", std::int64_t{i});
            if (!r || *r->get<std::int64_t>(0) != i + 1) {
              std::lock_guard lk(mu);
              failures.push_back(r ? "wrong value" : r.error().message);
            }
            int s = p.status().size, m = max_size.load();
            while (s > m && !max_size.compare_exchange_weak(m, s)) {
            }
            ++done;
          },
          asio::detached);
    }
    while (done < kTasks) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(failures.empty()) << "round " << round << ": " << failures.size() << " failed, first: "
                                  << (failures.empty() ? "" : failures.front());
  };

  for (int round = 0; round < 3; ++round) {
    burst(round);
    ASSERT_GT(pool->status().idle, 1);
    db.exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = current_database() "
            "AND pid <> pg_backend_pid() AND state = 'idle'");
    // Wait until the terminated backends are gone.
    for (int i = 0; i < 200; ++i) {
      if (db.scalar("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                    "AND pid <> pg_backend_pid() AND backend_type = 'client backend'") == "0")
        break;
      std::this_thread::sleep_for(10ms);
    }
  }
  burst(3);
  EXPECT_LE(max_size, 20);
  guards.clear();
  for (auto& c : ctxs) c->stop();
  for (auto& t : threads) t.join();
}

class StatementTimeoutTest : public PgTest {
 protected:
  static PoolOptions bounded() {
    PoolOptions o;
    o.max_connections = 1;
    o.statement_timeout = 200ms;
    o.answer_timeout = 5s;
    return o;
  }
  StatementTimeoutTest() : PgTest(bounded()) {}
};

// A statement that runs past the server's time-out is cancelled there and
// reported as the server's error; the connection stays in use. A connection
// whose limits are lifted runs past them, and is not reused afterwards.
TEST_F(StatementTimeoutTest, ServerCancelsAStatementPastItsTimeOut) {
  auto pid = run(pool_->query_one("SELECT pg_backend_pid()"));
  ASSERT_TRUE(pid) << pid.error().message;

  const auto start = std::chrono::steady_clock::now();
  auto slow = run(pool_->query("SELECT pg_sleep(3)"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind, Error::Kind::server);
  EXPECT_EQ(slow.error().sqlstate, "57014");
  EXPECT_EQ(slow.error().message, "canceling statement due to statement timeout");

  // Inside a transaction too: it rolls back, and the connection goes on.
  auto tx = run(pool_->transaction([](Connection& c) -> asio::awaitable<Result<void, Error>> {
    if (auto r = co_await c.query("SELECT pg_sleep(3)"); !r) co_return unexpected(r.error());
    co_return Result<void, Error>{};
  }));
  ASSERT_FALSE(tx);
  EXPECT_EQ(tx.error().sqlstate, "57014");
  auto after = run(pool_->query_one("SELECT pg_backend_pid()"));
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ(*after->get<std::int32_t>(0), *pid->get<std::int32_t>(0));

  {
    auto conn = run(pool_->acquire());
    ASSERT_TRUE(conn) << conn.error().message;
    ASSERT_TRUE(run(conn->lift_time_limits()));
    auto long_one = run(conn->query("SELECT pg_sleep(0.4)"));
    EXPECT_TRUE(long_one) << long_one.error().message;
  }
  EXPECT_EQ(pool_->status().size, 0);  // closed, not returned with its limits lifted
  auto bounded = run(pool_->query("SELECT pg_sleep(3)"));
  ASSERT_FALSE(bounded);
  EXPECT_EQ(bounded.error().sqlstate, "57014");
}

// Forwards TCP between the pool and the database until told to stall; then
// it drops what either side sends, as a network that lost its way would.
// It can also pass only the first few replies of each new connection and
// drop the rest, for a server that stalls part way through opening one.
class StallingProxy {
 public:
  explicit StallingProxy(const std::string& database_url)
      : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    // postgres://user:password@host:port/database
    auto at = database_url.rfind('@');
    auto slash = database_url.find('/', at);
    auto authority = database_url.substr(at + 1, slash - at - 1);
    auto colon = authority.rfind(':');
    asio::ip::tcp::resolver resolver(io_);
    upstream_ = resolver.resolve(authority.substr(0, colon), authority.substr(colon + 1)).begin()->endpoint();
    url_ = database_url;
    url_.replace(at + 1, slash - at - 1, "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()));
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~StallingProxy() {
    io_.stop();
    thread_.join();
  }
  // The URL that leads through the proxy.
  const std::string& url() const { return url_; }
  void stall(bool on) { stalled_ = on; }
  // Connections opened from now on get `n` replies from the server and no
  // more (each a read from it); negative: all of them.
  void pass_replies(int n) { replies_passed_ = n; }

 private:
  using Socket = std::shared_ptr<asio::ip::tcp::socket>;
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, asio::ip::tcp::socket s) {
      if (ec) return;
      auto client = std::make_shared<asio::ip::tcp::socket>(std::move(s));
      auto server = std::make_shared<asio::ip::tcp::socket>(io_);
      auto replies = std::make_shared<int>(replies_passed_.load());
      server->async_connect(upstream_, [this, client, server, replies](boost::system::error_code ec) {
        if (ec) return;
        pump(client, server);
        pump(server, client, replies);
      });
      accept();
    });
  }
  // `budget`: how many more reads may pass (negative: no bound).
  void pump(Socket from, Socket to, std::shared_ptr<int> budget = nullptr) {
    auto buf = std::make_shared<std::array<char, 16384>>();
    from->async_read_some(asio::buffer(*buf), [this, from, to, buf, budget](boost::system::error_code ec,
                                                                            std::size_t n) {
      if (ec) {
        to->close(ec);
        return;
      }
      if (stalled_ || (budget && *budget == 0)) return pump(from, to, budget);
      if (budget && *budget > 0) --*budget;
      asio::async_write(*to, asio::buffer(buf->data(), n),
                        [this, from, to, buf, budget](boost::system::error_code ec, std::size_t) {
                          if (!ec) pump(from, to, budget);
                        });
    });
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  asio::ip::tcp::endpoint upstream_;
  std::string url_;
  std::atomic<bool> stalled_{false};
  std::atomic<int> replies_passed_{-1};
  std::thread thread_;
};

// A statement whose answer does not come (a stalled network) fails at the
// client's deadline, lone or pipelined behind a busy connection, and its
// connection is closed; once the network is back the pool works again.
TEST(PgStatementBounds, StalledNetworkEndsAtTheDeadline) {
  test::TestDatabase db(false);
  StallingProxy proxy(db.url());
  asio::io_context io;
  PoolOptions o;
  o.max_connections = 1;
  o.answer_timeout = 300ms;
  auto pool = Pool::create(io.get_executor(), proxy.url(), o);
  ASSERT_TRUE(pool) << pool.error().message;
  ASSERT_TRUE(block_on(io, pool->query("SELECT 1")));
  const std::string overdue = "db error: no answer from the server within 300 ms; the connection was closed";

  proxy.stall(true);
  auto start = std::chrono::steady_clock::now();
  auto lone = block_on(io, pool->query("SELECT 1"));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(lone);
  EXPECT_EQ(lone.error().kind, Error::Kind::connection);
  EXPECT_EQ(lone.error().message, overdue);
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3s);
  EXPECT_EQ(pool->status().size, 0);  // not reused

  // Statements queued behind a held connection go out together in one
  // pipeline once it is free; none of their answers comes.
  proxy.stall(false);
  auto held = block_on(io, pool->acquire());
  ASSERT_TRUE(held) << held.error().message;
  ASSERT_TRUE(block_on(io, held->query_one("SELECT $1::int4", 9)));  // prepared: nothing left to prepare
  std::optional<Connection> holder(std::move(*held));
  std::vector<std::string> errors;
  io.restart();
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          auto r = co_await pool->query_one("SELECT $1::int4", i);
          errors.push_back(r ? "answered" : r.error().message);
        },
        asio::detached);
    while (pool->status().waiting < i + 1) io.run_one();
  }
  proxy.stall(true);
  start = std::chrono::steady_clock::now();
  holder.reset();
  while (errors.size() < 3) io.run_one();
  took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(errors, std::vector<std::string>(3, overdue));
  EXPECT_LT(took, 3s);
  EXPECT_EQ(pool->status().size, 0);

  proxy.stall(false);
  auto back = block_on(io, pool->query_one("SELECT 42"));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back->get<std::int32_t>(0), 42);
}

// A stall that begins while the pool opens connections -- nothing gets
// through, or the server stalls part way through the password exchange --
// ends every caller at the acquire time-out, those opening a connection and
// those queued behind them alike; a stall that begins once a new connection
// is open ends its first statement (which must be prepared first) at the
// answer time-out, not retried elsewhere for longer. No such connection is
// kept, and once the stall ends the pool works again.
TEST(PgStatementBounds, StallWhileOpeningConnectionsEndsAtTheDeadline) {
  test::TestDatabase db(false);
  StallingProxy proxy(db.url());
  asio::io_context io;
  PoolOptions o;
  o.max_connections = 3;
  o.acquire_timeout = 800ms;
  o.answer_timeout = 400ms;
  auto pool = Pool::create(io.get_executor(), proxy.url(), o);
  ASSERT_TRUE(pool) << pool.error().message;
  const std::string overdue = "db error: no answer from the server within 400 ms; the connection was closed";
  using Clock = std::chrono::steady_clock;

  auto recovers = [&] {
    proxy.stall(false);
    proxy.pass_replies(-1);
    EXPECT_EQ(pool->status().size, 0);  // nothing half-open was kept
    auto conn = block_on(io, pool->acquire());
    ASSERT_TRUE(conn) << conn.error().message;
    auto back = block_on(io, conn->query_one("SELECT 42"));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back->get<std::int32_t>(0), 42);
    conn->discard();  // the next case starts from an empty pool
  };

  // Five callers at once on an empty pool of three: three open connections,
  // two wait in line for them.
  struct OpeningCase {
    const char* name;
    bool stall;       // nothing passes either way
    int replies;      // replies passed on each new connection (-1: all)
  };
  const OpeningCase opening[] = {
      {"nothing gets through", true, -1},
      // The SSL refusal and the request for a password arrive; the rest of
      // the password exchange does not.
      {"stalled while authenticating", false, 2},
  };
  for (const auto& c : opening) {
    SCOPED_TRACE(c.name);
    proxy.stall(c.stall);
    proxy.pass_replies(c.replies);
    std::vector<std::string> errors;
    Clock::duration slowest{};
    const auto start = Clock::now();
    io.restart();
    for (int i = 0; i < 5; ++i) {
      asio::co_spawn(
          io,
          [&, i]() -> asio::awaitable<void> {
            std::string e = "answered";
            if (i % 2 == 0) {
              if (auto r = co_await pool->query_one("SELECT $1::int4", i); !r) e = r.error().message;
            } else {
              if (auto r = co_await pool->acquire(); !r) e = r.error().message;
            }
            errors.push_back(e);
            slowest = std::max(slowest, Clock::now() - start);
          },
          asio::detached);
    }
    while (errors.size() < 5) io.run_one();
    EXPECT_EQ(errors, std::vector<std::string>(5, kPoolTimeoutText));
    EXPECT_GE(slowest, 800ms);
    EXPECT_LT(slowest, 2s);
    recovers();
  }

  // Opened before the stall, first used during it.
  {
    SCOPED_TRACE("first statement of a new connection");
    {
      auto fresh = block_on(io, pool->acquire());
      ASSERT_TRUE(fresh) << fresh.error().message;
    }  // waits in the idle set, having run nothing yet
    ASSERT_EQ(pool->status().idle, 1);
    proxy.stall(true);
    auto start = Clock::now();
    auto lone = block_on(io, pool->query_one("SELECT $1::int4", 7));
    auto took = Clock::now() - start;
    ASSERT_FALSE(lone);
    EXPECT_EQ(lone.error().message, overdue);
    EXPECT_GE(took, 400ms);
    EXPECT_LT(took, 1100ms);  // a retry would add a stalled connection attempt
    recovers();

    // Held, inside a transaction: its first statement ends at the time-out,
    // and the broken connection refuses the next one at once.
    auto acquired = block_on(io, pool->acquire());
    ASSERT_TRUE(acquired) << acquired.error().message;
    std::optional<Connection> held(std::move(*acquired));
    ASSERT_TRUE(block_on(io, held->exec_batch("BEGIN")));
    proxy.stall(true);
    start = Clock::now();
    auto first = block_on(io, held->query("SELECT $1::int4 + 1", 1));
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().message, overdue);
    auto next = block_on(io, held->exec_batch("ROLLBACK"));
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error().message, "db error: connection closed after an earlier failure");
    EXPECT_LT(Clock::now() - start, 1100ms);
    held.reset();  // given back: closed, not kept
    recovers();
  }
}

// Preparing and running a statement new to its connection, and waiting
// behind other queued statements, all count against one answer time-out:
// two round trips that each fit in it do not add up to twice as long.
TEST(PgStatementBounds, EveryRoundTripOfAStatementSharesOneDeadline) {
  test::TestDatabase db(false);
  asio::io_context io;
  PoolOptions o;
  o.max_connections = 1;
  o.answer_timeout = 1s;
  auto pool = Pool::create(io.get_executor(), db.url(), o);
  ASSERT_TRUE(pool) << pool.error().message;
  auto other = Pool::create(io.get_executor(), db.url());
  ASSERT_TRUE(other) << other.error().message;
  ASSERT_TRUE(block_on(io, pool->exec_batch("CREATE TABLE locked (a int4)")));
  const std::string overdue = "db error: no answer from the server within 1000 ms; the connection was closed";
  using Clock = std::chrono::steady_clock;

  // Preparing waits 700 ms for a lock held elsewhere, then the run sleeps
  // 700 ms: each alone fits, together they do not.
  auto locker = block_on(io, other->acquire());
  ASSERT_TRUE(locker) << locker.error().message;
  ASSERT_TRUE(block_on(io, locker->exec_batch("BEGIN; LOCK TABLE locked IN ACCESS EXCLUSIVE MODE")));
  io.restart();
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor, 700ms);
        co_await t.async_wait(asio::use_awaitable);
        EXPECT_TRUE(co_await locker->exec_batch("COMMIT"));
      },
      asio::detached);
  auto start = Clock::now();
  auto slow = block_on(io, pool->query("SELECT pg_sleep(0.7), count(*) FROM locked WHERE a > $1", 0));
  auto took = Clock::now() - start;
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().message, overdue);
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 1300ms);
  EXPECT_EQ(pool->status().size, 0);

  // Two statements queued behind a held connection go out in one pipeline;
  // the second waits on the first, and its answer is due by the same time.
  auto held = block_on(io, pool->acquire());
  ASSERT_TRUE(held) << held.error().message;
  ASSERT_TRUE(block_on(io, held->query("SELECT pg_sleep($1)", 0.0)));  // prepared: no preparing below
  std::optional<Connection> holder(std::move(*held));
  std::vector<std::string> outcomes(2);
  int finished = 0;
  io.restart();
  for (int i = 0; i < 2; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          auto r = co_await pool->query("SELECT pg_sleep($1)", 0.7);
          outcomes[i] = r ? "answered" : r.error().message;
          ++finished;
        },
        asio::detached);
    while (pool->status().waiting < i + 1) io.run_one();
  }
  start = Clock::now();
  holder.reset();
  while (finished < 2) io.run_one();
  took = Clock::now() - start;
  EXPECT_EQ(outcomes, (std::vector<std::string>{"answered", overdue}));
  EXPECT_LT(took, 1300ms);
  EXPECT_TRUE(block_on(io, pool->query_one("SELECT 1")));
}

// Statements are prepared on first use per connection; these are the ways a
// prepared form could answer wrongly or get stuck.
TEST_F(SmallPoolTest, PreparedStatementsStayCorrect) {
  ASSERT_TRUE(run(pool_->exec_batch("CREATE TABLE p (a int4)")));
  // Same text, other parameter types: each gets its own prepared form.
  auto as_int = run(pool_->query_one("SELECT pg_typeof($1)::text, $1 + 1", 5));
  auto as_long = run(pool_->query_one("SELECT pg_typeof($1)::text, $1 + 1", 5L));
  ASSERT_TRUE(as_int) << as_int.error().message;
  ASSERT_TRUE(as_long) << as_long.error().message;
  EXPECT_EQ(*as_int->get<std::string>(0), "integer");
  EXPECT_EQ(*as_long->get<std::string>(0), "bigint");
  EXPECT_EQ(*as_long->get<std::int64_t>(1), 6);

  // A text that cannot be prepared is an ordinary error; the connection and
  // the text's later corrected runs are fine.
  auto bad = run(pool_->query("SELECT nope FROM p"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().sqlstate, "42703");
  EXPECT_TRUE(run(pool_->execute("INSERT INTO p VALUES ($1)", 1)));

  // Prepared inside a transaction that rolls back: still usable afterwards.
  auto rolled = run(pool_->transaction([](Connection& c) -> asio::awaitable<Result<void, Error>> {
    if (auto r = co_await c.query("SELECT count(*) FROM p WHERE a >= $1", 0); !r) co_return unexpected(r.error());
    co_return unexpected(Error::make(Error::Kind::server, "roll back"));
  }));
  ASSERT_FALSE(rolled);
  auto count = run(pool_->query_one("SELECT count(*) FROM p WHERE a >= $1", 0));
  ASSERT_TRUE(count) << count.error().message;
  EXPECT_EQ(*count->get<std::int64_t>(0), 1);

  // The result shape changes under a prepared SELECT *: it is prepared again.
  ASSERT_TRUE(run(pool_->query("SELECT * FROM p WHERE a = $1", 1)));
  ASSERT_TRUE(run(pool_->exec_batch("ALTER TABLE p ADD COLUMN b text DEFAULT 'new'")));
  auto reshaped = run(pool_->query_one("SELECT * FROM p WHERE a = $1", 1));
  ASSERT_TRUE(reshaped) << reshaped.error().message;
  EXPECT_EQ(*reshaped->get<std::string>(1), "new");
  // ... and gone from the server: prepared again too.
  ASSERT_TRUE(run(pool_->exec_batch("DEALLOCATE ALL")));
  EXPECT_TRUE(run(pool_->query_one("SELECT * FROM p WHERE a = $1", 1)));

  // Past the per-connection cap, texts still run (unnamed).
  for (std::size_t i = 0; i < detail::Session::kMaxPrepared + 10; ++i) {
    auto r = run(pool_->query_one("SELECT $1::int4 + " + std::to_string(i), 1));
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(*r->get<std::int32_t>(0), static_cast<int>(i) + 1);
  }
  EXPECT_EQ(pool_->status().size, 1);
}

}  // namespace
}  // namespace davrel::pg
