// Rows read as they arrive: batches come while the statement still runs, a
// failure after some rows is the error of a later batch, a stream that is
// dropped gives its connection back usable, and one that stalls gives its
// connection's place back.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/describe.hpp>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "pg/pool.hpp"
#include "pg/stream.hpp"
#include "support/test_db.hpp"

namespace davrel::pg {
namespace {

using namespace std::chrono_literals;
using namespace std::string_view_literals;
using davrel::test::block_on;

// Row g of the statement waits for the advisory lock 42, which the test
// holds, and so cannot end before the test lets it: whatever arrives before
// that arrived while the statement ran.
std::string waiting_at(int g, int rows) {
  return "SELECT g FROM (SELECT g, CASE WHEN g = " + std::to_string(g) +
         " THEN (SELECT g * 0 FROM pg_advisory_xact_lock(42)) END AS w FROM generate_series(1, " +
         std::to_string(rows) + ") g) s";
}

class RowStreamTest : public ::testing::Test {
 protected:
  explicit RowStreamTest(PoolOptions opts = bounded()) : db_(false) {
    auto p = Pool::create(io_.get_executor(), db_.url(), opts);
    EXPECT_TRUE(p) << (p ? "" : p.error().message);
    pool_.emplace(std::move(*p));
  }
  // Short bounds, so that a fault shows in seconds rather than hangs.
  static PoolOptions bounded() {
    PoolOptions o;
    o.acquire_timeout = 2s;
    o.statement_timeout = 10s;
    o.answer_timeout = 15s;
    return o;
  }
  template <class T>
  T run(boost::asio::awaitable<T> aw) {
    return block_on(io_, std::move(aw));
  }
  // A connection that holds the advisory lock 42 until released.
  Connection hold_lock() {
    auto c = run(pool_->acquire());
    EXPECT_TRUE(c) << c.error().message;
    auto locked = run(c->query("SELECT pg_advisory_lock(42)"));
    EXPECT_TRUE(locked) << locked.error().message;
    return std::move(*c);
  }
  std::int64_t pid() {
    auto p = run(pool_->query_one("SELECT pg_backend_pid()::bigint"));
    EXPECT_TRUE(p) << p.error().message;
    return *p->get<std::int64_t>(0);
  }

  boost::asio::io_context io_;
  test::TestDatabase db_;
  std::optional<Pool> pool_;
};

TEST_F(RowStreamTest, BatchesArriveWhileTheStatementRuns) {
  constexpr int kRows = 100000;
  auto lock = hold_lock();
  auto s = run(stream(*pool_, waiting_at(kRows, kRows)));
  ASSERT_TRUE(s) << s.error().message;
  std::int64_t next = 1;
  auto take = [&](const Rows& rows) {
    EXPECT_LE(rows.size(), RowStream::kBatchRows);
    for (const auto& row : rows) ASSERT_EQ(*row.get<std::int32_t>(0), next++);
  };
  // All but the last row (less what the server still buffers) come while
  // the last waits for the lock.
  while (next < kRows - 1000) {
    auto batch = run(s->next());
    ASSERT_TRUE(batch) << batch.error().message;
    ASSERT_FALSE(batch->empty()) << "ended at row " << next;
    take(*batch);
  }
  ASSERT_TRUE(run(lock.query("SELECT pg_advisory_unlock(42)")));
  for (;;) {
    auto batch = run(s->next());
    ASSERT_TRUE(batch) << batch.error().message;
    if (batch->empty()) break;
    take(*batch);
  }
  EXPECT_EQ(next, kRows + 1);
  // Its connection is back, fit for use: idle beside the one holding the lock.
  EXPECT_EQ(pool_->status().size, 2);
  EXPECT_EQ(pool_->status().idle, 1);
}

struct Value {
  std::int32_t v = 0;
};
BOOST_DESCRIBE_STRUCT(Value, (), (v))

TEST_F(RowStreamTest, FailureAfterRowsIsTheErrorOfALaterBatch) {
  auto s = run(stream_all<Value>(*pool_, "SELECT 1 / (500 - g) AS v FROM generate_series(1, 1000) g"));
  ASSERT_TRUE(s) << s.error().message;
  std::size_t rows = 0;
  int batches = 0;
  for (;;) {
    auto batch = run(s->next());
    if (!batch) {
      EXPECT_EQ(batch.error().sqlstate, "22012") << batch.error().message;
      break;
    }
    ASSERT_FALSE(batch->empty()) << "the stream ended without its error";
    rows += batch->size();
    ++batches;
  }
  EXPECT_EQ(rows, 499u);
  EXPECT_GE(batches, 1);
  // The connection survives a statement's error and is reused.
  EXPECT_EQ(pool_->status().size, 1);
  EXPECT_EQ(pool_->status().idle, 1);
  EXPECT_TRUE(run(pool_->query("SELECT 1")));
  EXPECT_EQ(pool_->status().size, 1);
}

// An error before the first row is the opening's (pg::stream sends its
// statement at once), or the first batch's (pg::stream_all sends it when
// that batch is asked for).
TEST_F(RowStreamTest, FailureBeforeTheFirstRowIsTheOpeningsError) {
  struct Case {
    std::string_view sql;
    Error::Kind kind;
    const char* sqlstate;
  };
  const Case cases[] = {
      {"SELECT v FROM no_such_table"sv, Error::Kind::server, "42P01"},
      {"SELECT 1 / (g - 1) AS v FROM generate_series(1, 10) g"sv, Error::Kind::server, "22012"},
      {"SELECT 1 AS v WHERE 'a\0b' = 'x'"sv, Error::Kind::encode, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto opened = run(stream(*pool_, c.sql));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, c.kind) << opened.error().message;
    EXPECT_EQ(opened.error().sqlstate, c.sqlstate);
    auto typed = run(stream_all<Value>(*pool_, c.sql));
    ASSERT_TRUE(typed);
    auto first = run(typed->next());
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().kind, c.kind) << first.error().message;
    EXPECT_EQ(first.error().sqlstate, c.sqlstate);
  }
  // A statement without rows is a stream that ends at once.
  auto none = run(stream_all<Value>(*pool_, "SELECT 1 AS v WHERE false"));
  ASSERT_TRUE(none) << none.error().message;
  auto batch = run(none->next());
  ASSERT_TRUE(batch) << batch.error().message;
  EXPECT_TRUE(batch->empty());
  EXPECT_EQ(pool_->status().size, 1);
}

class OneConnectionStreamTest : public RowStreamTest {
 protected:
  static PoolOptions one() {
    auto o = bounded();
    o.max_connections = 1;
    return o;
  }
  OneConnectionStreamTest() : RowStreamTest(one()) {}
};

// A stream dropped before its end -- its client gone, say -- gives its
// connection back fit for use: the same backend serves the next statement,
// nothing of the abandoned one still runs, and nothing prepared is lost.
// The cases: rows still streaming in, and a statement stuck waiting for a
// lock, which only the cancel can end before the lock is released.
TEST_F(OneConnectionStreamTest, DroppedStreamGivesItsConnectionBackUsable) {
  struct Case {
    const char* name;
    bool stuck;
  };
  for (const Case c : {Case{"streaming", false}, Case{"stuck on a lock", true}}) {
    SCOPED_TRACE(c.name);
    // The lock is held on a connection of a pool of its own: this pool has
    // room for one.
    auto other = Pool::create(io_.get_executor(), db_.url(), bounded());
    ASSERT_TRUE(other);
    std::optional<Connection> lock;
    if (c.stuck) {
      auto l = run(other->acquire());
      ASSERT_TRUE(l) << l.error().message;
      ASSERT_TRUE(run(l->query("SELECT pg_advisory_lock(42)")));
      lock.emplace(std::move(*l));
    }
    const auto before = pid();
    {
      auto s = run(stream(*pool_, c.stuck ? waiting_at(3000, 100000)
                                          : "SELECT g FROM generate_series(1, 1000000) g"));
      ASSERT_TRUE(s) << s.error().message;
      auto batch = run(s->next());
      ASSERT_TRUE(batch) << batch.error().message;
      ASSERT_FALSE(batch->empty());
      if (c.stuck) {
        // Up to the row that waits for the lock.
        for (int i = 0; i < 5; ++i) ASSERT_TRUE(run(s->next()));
      }
    }
    const auto dropped = std::chrono::steady_clock::now();
    // The one connection, once back, answers as the same backend, well
    // before the abandoning would have given up on it.
    EXPECT_EQ(pid(), before);
    EXPECT_LT(std::chrono::steady_clock::now() - dropped, RowStream::kAbandonTime);
    EXPECT_EQ(pool_->status().size, 1);
    auto active = run(pool_->query_one(
        "SELECT count(*)::bigint FROM pg_stat_activity WHERE pid = $1 AND state <> 'idle' AND query NOT LIKE "
        "'%pg_stat_activity%'",
        before));
    ASSERT_TRUE(active) << active.error().message;
    EXPECT_EQ(*active->get<std::int64_t>(0), 0);
    if (lock) ASSERT_TRUE(run(lock->query("SELECT pg_advisory_unlock(42)")));
  }
}

// Statements that queue while a stream holds the connection run together
// in one pipeline once it ends; each still gets its own rows, although the
// streamed statement's row-by-row mode outlives it in libpq.
TEST_F(OneConnectionStreamTest, StatementsQueuedBehindAStreamGetTheirOwnRows) {
  static constexpr auto kSql = "SELECT g::bigint FROM generate_series($1::bigint, $1::bigint + 2) g";
  // Prepared on the connection already, so that the pipeline is the first
  // thing sent after the stream.
  ASSERT_TRUE(run(pool_->query(kSql, std::int64_t{0})));
  auto s = run(stream(*pool_, "SELECT g FROM generate_series(1, 5000) g"));
  ASSERT_TRUE(s) << s.error().message;
  constexpr int kQueued = 4;
  std::vector<std::optional<Result<std::vector<std::int64_t>, Error>>> got(kQueued);
  for (int i = 0; i < kQueued; ++i) {
    boost::asio::co_spawn(
        io_,
        [this, i, &got]() -> boost::asio::awaitable<void> {
          auto r = co_await pool_->query(kSql, std::int64_t{10 * i});
          std::vector<std::int64_t> values;
          if (r)
            for (const auto& row : *r) values.push_back(*row.get<std::int64_t>(0));
          got[i] = r ? Result<std::vector<std::int64_t>, Error>(std::move(values))
                     : Result<std::vector<std::int64_t>, Error>(unexpected(r.error()));
        },
        boost::asio::detached);
  }
  std::size_t rows = 0;
  for (;;) {
    auto batch = run(s->next());
    ASSERT_TRUE(batch) << batch.error().message;
    if (batch->empty()) break;
    rows += batch->size();
  }
  EXPECT_EQ(rows, 5000u);
  for (auto until = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < until &&
       std::any_of(got.begin(), got.end(), [](const auto& g) { return !g.has_value(); });)
    io_.run_for(10ms);
  for (int i = 0; i < kQueued; ++i) {
    ASSERT_TRUE(got[i].has_value()) << "statement " << i << " never answered";
    ASSERT_TRUE(*got[i]) << "statement " << i << ": " << got[i]->error().message;
    EXPECT_EQ(**got[i], (std::vector<std::int64_t>{10 * i, 10 * i + 1, 10 * i + 2})) << "statement " << i;
  }
}

// A statement that stalls between batches ends the stream at the answer
// time-out, well before the server's own statement time-out.
class StallingStreamTest : public RowStreamTest {
 protected:
  static PoolOptions quick() {
    auto o = bounded();
    o.answer_timeout = 1s;
    o.statement_timeout = 60s;
    return o;
  }
  StallingStreamTest() : RowStreamTest(quick()) {}
};

TEST_F(StallingStreamTest, StalledBatchFailsAtTheAnswerTimeout) {
  auto lock = hold_lock();
  auto s = run(stream(*pool_, waiting_at(5000, 10000)));
  ASSERT_TRUE(s) << s.error().message;
  const auto start = std::chrono::steady_clock::now();
  Result<Rows, Error> batch = Rows();
  do batch = run(s->next());
  while (batch && !batch->empty());
  ASSERT_FALSE(batch) << "the stalled statement ended";
  EXPECT_EQ(batch.error().kind, Error::Kind::connection) << batch.error().message;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  // Its connection was closed; the lock holder is the only one left.
  EXPECT_EQ(pool_->status().size, 1);
}

}  // namespace
}  // namespace davrel::pg
