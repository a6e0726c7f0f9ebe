// Opening the server's pool and the schema migration runner, against a real
// PostgreSQL server.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <fstream>
#include <map>
#include <sstream>

#include "common/uuid.hpp"
#include "db/embedded_migrations.hpp"
#include "db/migrate.hpp"
#include "db/pool.hpp"
#include "support/test_db.hpp"

namespace davrel::db {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using davrel::test::block_on;
using Clock = std::chrono::steady_clock;

// ---- the tests' own statements ----

TEST(TestStatements, BindValuesInsteadOfPastingThem) {
  test::TestDatabase db(false);
  db.exec("CREATE TABLE t (name text, n bigint, flag boolean, id uuid)");
  const auto id = Uuid::random_v4();
  db.exec("INSERT INTO t VALUES ($1, $2, $3, $4)", {"O'Brien; DROP TABLE t", std::int64_t{-5}, true, id});
  db.exec("INSERT INTO t VALUES ($1, $2, $3, $4)", {std::nullopt, 7, false, std::nullopt});
  EXPECT_EQ(db.scalar("SELECT count(*) FROM t"), "2");
  EXPECT_EQ(db.scalar("SELECT n FROM t WHERE name = $1 AND flag AND id = $2", {"O'Brien; DROP TABLE t", id}), "-5");
  EXPECT_EQ(db.scalar("SELECT count(*) FROM t WHERE name IS NULL AND id IS NULL AND NOT flag AND n = $1", {7}), "1");
  // A failing statement throws and leaves the session usable.
  EXPECT_THROW(db.exec("INSERT INTO t (n) VALUES ($1)", {"not a number"}), std::runtime_error);
  EXPECT_EQ(db.scalar("SELECT $1::text", {"still here"}), "still here");
}

// ---- create_pool ----

struct Timed {
  Result<pg::Pool, pg::Error> result;
  Clock::duration took;
};

Timed timed_create(asio::io_context& io, const std::string& url) {
  auto start = Clock::now();
  auto r = block_on(io, create_pool(url));
  return Timed{std::move(r), Clock::now() - start};
}

TEST(CreatePool, OpensOneConnectionAndKeepsIt) {
  asio::io_context io;
  test::TestDatabase db(false);
  auto t = timed_create(io, db.url());
  ASSERT_TRUE(t.result) << t.result.error().message;
  auto& pool = *t.result;
  EXPECT_EQ(pool.status().size, 1);
  EXPECT_EQ(pool.status().idle, 1);
  EXPECT_EQ(pool.options().max_connections, 20);
  EXPECT_TRUE(block_on(io, pool.query("SELECT 1")));
  EXPECT_EQ(pool.status().size, 1);
}

TEST(CreatePool, RejectsTextThatIsNoUriBeforeConnecting) {
  asio::io_context io;
  for (std::string url : {"", "not a url", "host=localhost dbname=x", "mysql://u@127.0.0.1:1/x",
                          "postgresql://u@[::1/x", "postgresql://u:s3cr%zzet@127.0.0.1:1/x"}) {
    SCOPED_TRACE(url);
    auto t = timed_create(io, url);
    ASSERT_FALSE(t.result);
    EXPECT_EQ(t.result.error().kind, pg::Error::Kind::config);
    EXPECT_LT(t.took, 1s);  // no connection is tried (that would wait for the 5 s deadline)
    EXPECT_EQ(t.result.error().message.find("s3cr"), std::string::npos) << t.result.error().message;
  }
}

TEST(CreatePool, UnreachableServerTimesOutAfterFiveSeconds) {
  asio::io_context io;
  auto t = timed_create(io, "postgresql://nobody@127.0.0.1:1/none?sslmode=disable");
  ASSERT_FALSE(t.result);
  EXPECT_EQ(t.result.error().kind, pg::Error::Kind::pool_timeout);
  EXPECT_EQ(t.result.error().message, "pool timed out while waiting for an open connection");
  EXPECT_GE(t.took, 4800ms);
  EXPECT_LT(t.took, 6000ms);
}

TEST(CreatePool, OtherRefusalsEndAtOnce) {
  asio::io_context io;
  test::TestDatabase db(false);
  auto missing = db.url();
  missing.replace(missing.rfind(db.name()), db.name().size(), db.name() + "_absent");
  auto t = timed_create(io, missing);
  ASSERT_FALSE(t.result);
  EXPECT_EQ(t.result.error().kind, pg::Error::Kind::connection);
  EXPECT_EQ(t.result.error().sqlstate, "3D000");
  EXPECT_NE(t.result.error().message.find("does not exist"), std::string::npos) << t.result.error().message;
  EXPECT_LT(t.took, 1s);
}

TEST(CreatePool, TooManyConnectionsIsRetriedUntilTheDeadline) {
  asio::io_context io;
  test::TestDatabase db(false);
  // A role allowed no connections gets SQLSTATE 53300, like a full server.
  std::string role = db.name() + "_full";
  db.exec("CREATE ROLE " + role + " LOGIN CONNECTION LIMIT 0 PASSWORD 'full-pw'");
  auto url = db.url();
  auto scheme_end = url.find("://") + 3;
  auto at = url.find('@', scheme_end);
  url.replace(scheme_end, at == std::string::npos ? 0 : at - scheme_end + 1, role + ":full-pw@");
  auto t = timed_create(io, url);
  db.exec("DROP ROLE " + role);
  ASSERT_FALSE(t.result);
  EXPECT_EQ(t.result.error().message, "pool timed out while waiting for an open connection");
  EXPECT_GE(t.took, 4800ms);
}

TEST(LockKey, MatchesTheDocumentedFormula) {
  EXPECT_EQ(migration_lock_key("abc"), 915401473900457916LL);
  EXPECT_EQ(migration_lock_key(""), 0);
}

// ---- the migration runner ----

class MigrationTest : public ::testing::Test {
 protected:
  explicit MigrationTest(bool standin = true) : db_(standin) {
    pool_.emplace(*pg::Pool::create(io_.get_executor(), db_.url()));
  }
  Result<void, MigrationError> migrate(std::vector<Migration> list) {
    return block_on(io_, run_migrations(*pool_, std::move(list)));
  }
  Result<void, MigrationError> migrate() { return block_on(io_, run_migrations(*pool_)); }
  // Tiny migrations that each create a table and note when they ran.
  static Migration tiny(int v) {
    return Migration::from_sql(v, "tiny " + std::to_string(v),
                               "CREATE TABLE t" + std::to_string(v) +
                                   " (x int);\nINSERT INTO ran (version) VALUES (" + std::to_string(v) + ");\n");
  }
  static std::vector<Migration> tiny_list(std::initializer_list<int> versions) {
    std::vector<Migration> out;
    for (int v : versions) out.push_back(tiny(v));
    return out;
  }
  std::string rows() const {
    return db_.scalar(
        "SELECT coalesce(string_agg(version || ':' || success, ',' ORDER BY version), '') FROM _schema_migrations");
  }
  std::string ran() const {
    return db_.scalar("SELECT coalesce(string_agg(version::text, ',' ORDER BY seq), '') FROM ran");
  }

  asio::io_context io_;
  test::TestDatabase db_;
  std::optional<pg::Pool> pool_;
};

TEST_F(MigrationTest, EmptyDatabaseGetsAllEightThenNothingMore) {
  ASSERT_TRUE(migrate()) << migrate().error().display();
  EXPECT_EQ(rows(), "1:true,2:true,3:true,4:true,5:true,6:true,7:true,8:true");
  EXPECT_EQ(db_.scalar("SELECT string_agg(description, '|' ORDER BY version) FROM _schema_migrations"),
            "initial schema|add mute|social surface|auth exchange codes|seasonal eggs|platform admin|"
            "message id index|message version");
  EXPECT_EQ(db_.scalar("SELECT count(*) FROM _schema_migrations WHERE execution_time < 0"), "0");
  EXPECT_EQ(db_.scalar("SELECT count(*) FROM _schema_migrations WHERE length(checksum) <> 48"), "0");
  EXPECT_EQ(db_.scalar("SELECT string_agg(attname || ' ' || format_type(atttypid, atttypmod) || "
                       "CASE WHEN attnotnull THEN ' not null' ELSE '' END, ', ' ORDER BY attnum) "
                       "FROM pg_attribute WHERE attrelid = '_schema_migrations'::regclass AND attnum > 0"),
            "version bigint not null, description text not null, installed_on timestamp with time zone not null, "
            "success boolean not null, checksum bytea not null, execution_time bigint not null");
  // The schema's shape: tables, enumerated types, hypertables, seed rows.
  EXPECT_EQ(db_.scalar("SELECT count(*) FROM pg_tables WHERE schemaname = 'public' AND tablename <> '_schema_migrations'"),
            "36");
  EXPECT_EQ(db_.scalar("SELECT string_agg(typname, ',' ORDER BY typname) FROM pg_type WHERE typtype = 'e' "
                       "AND typnamespace = 'public'::regnamespace"),
            "application_status,storage_pack,user_subscription");
  EXPECT_EQ(db_.scalar("SELECT string_agg(table_name, ',' ORDER BY table_name) FROM _standin.hypertables"),
            "direct_messages,messages");
  EXPECT_EQ(db_.scalar("SELECT count(*) FROM seasonal_elements"), "8");
  EXPECT_EQ(db_.scalar("SELECT count(*) FROM seasonal_eggs"), "1");
  auto before = db_.scalar("SELECT string_agg(installed_on::text || execution_time, ',') FROM _schema_migrations");
  ASSERT_TRUE(migrate());
  EXPECT_EQ(db_.scalar("SELECT string_agg(installed_on::text || execution_time, ',') FROM _schema_migrations"),
            before);
  // The lock is released after a successful run.
  // (pg_locks spans the cluster: look at this database's locks only, since
  // other tests migrate their own databases at the same time.)
  EXPECT_EQ(db_.scalar("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND "
                       "database = (SELECT oid FROM pg_database WHERE datname = current_database())"),
            "0");
}

TEST_F(MigrationTest, SeedDateMeansMidnightUtc) {
  // A session default far from UTC: the runner's own session settings decide.
  db_.exec("ALTER DATABASE " + db_.name() + " SET timezone TO 'America/New_York'");
  ASSERT_TRUE(migrate());
  auto row = block_on(io_, pool_->query_one("SELECT start_date FROM seasonal_eggs WHERE element_id = 'artemis-ii'"));
  ASSERT_TRUE(row) << row.error().message;
  EXPECT_EQ(*row->get<Timestamp>(0), *parse_rfc3339("2026-04-01T00:00:00Z"));
}

TEST_F(MigrationTest, MissingVersionsAreAppliedInOrderEvenBelowAppliedOnes) {
  db_.exec("CREATE TABLE ran (seq serial, version int)");
  ASSERT_TRUE(migrate(tiny_list({1, 2, 4})));
  ASSERT_TRUE(migrate(tiny_list({1, 2, 3, 4, 5, 6})));
  EXPECT_EQ(ran(), "1,2,4,3,5,6");  // 4 did not run again
  EXPECT_EQ(rows(), "1:true,2:true,3:true,4:true,5:true,6:true");
}

TEST_F(MigrationTest, UnknownAppliedVersionIsRefused) {
  db_.exec("CREATE TABLE ran (seq serial, version int)");
  ASSERT_TRUE(migrate(tiny_list({1})));
  db_.exec("INSERT INTO _schema_migrations VALUES (7, 'from the future', now(), true, '\\x00', 1)");
  auto r = migrate(tiny_list({1, 2}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "migration 7 was previously applied but is missing in the resolved migrations");
  EXPECT_EQ(ran(), "1");
}

TEST_F(MigrationTest, ModifiedTextIsRefusedBeforeLaterOnesRun) {
  db_.exec("CREATE TABLE ran (seq serial, version int)");
  ASSERT_TRUE(migrate(tiny_list({1, 2})));
  auto list = tiny_list({1, 2, 3});
  list[1] = Migration::from_sql(2, "tiny 2", list[1].sql + " ");  // one trailing blank
  auto r = migrate(list);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "migration 2 was previously applied but has been modified");
  EXPECT_EQ(ran(), "1,2");
  // The failed run dropped its session, so its lock does not outlive it: a
  // correct run right after goes through.
  ASSERT_TRUE(migrate(tiny_list({1, 2, 3})));
  EXPECT_EQ(ran(), "1,2,3");
}

TEST_F(MigrationTest, DirtyRowStopsEverythingAndNamesTheLowestVersion) {
  db_.exec("CREATE TABLE ran (seq serial, version int)");
  ASSERT_TRUE(migrate(tiny_list({1, 2, 3})));
  db_.exec("UPDATE _schema_migrations SET success = false WHERE version IN (2, 3)");
  auto list = tiny_list({1, 2, 3, 4});
  list[0].sql += "-- changed";  // checksums are not even compared
  list[0] = Migration::from_sql(1, "tiny 1", list[0].sql);
  auto r = migrate(list);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, MigrationError::Kind::dirty);
  const auto text = r.error().display();
  EXPECT_NE(text.find("migration 2 "), std::string::npos) << text;
  EXPECT_NE(text.find("partially applied"), std::string::npos) << text;
  EXPECT_NE(text.find("_schema_migrations"), std::string::npos) << text;
  EXPECT_EQ(ran(), "1,2,3");
}

TEST_F(MigrationTest, FailingMigrationRollsBackWhole) {
  db_.exec("CREATE TABLE ran (seq serial, version int)");
  auto list = tiny_list({1});
  list.push_back(Migration::from_sql(2, "bad", "CREATE TABLE t2 (x int);\nSELECT 1/0;\n"));
  list.push_back(tiny(3));
  auto r = migrate(list);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "while executing migration 2: division by zero");
  EXPECT_EQ(rows(), "1:true");
  EXPECT_EQ(db_.scalar("SELECT count(*) FROM pg_tables WHERE tablename IN ('t2', 't3')"), "0");
}

TEST_F(MigrationTest, TakesTheDatabasesLockAndWaitsForIt) {
  db_.exec("CREATE TABLE ran (seq serial, version int)");
  // Another session holds this database's migration lock.
  auto other = *pg::Pool::create(io_.get_executor(), db_.url());
  auto holder = block_on(io_, other.acquire());
  ASSERT_TRUE(holder);
  auto key = migration_lock_key(db_.name());
  ASSERT_TRUE(block_on(io_, holder->query("SELECT pg_advisory_lock($1)", key)));

  std::optional<Result<void, MigrationError>> outcome;
  asio::co_spawn(
      io_, [&]() -> asio::awaitable<void> { outcome.emplace(co_await run_migrations(*pool_, tiny_list({1}))); },
      asio::detached);
  auto until = Clock::now() + 700ms;
  while (Clock::now() < until) io_.run_for(50ms);
  EXPECT_FALSE(outcome.has_value());
  EXPECT_EQ(db_.scalar("SELECT to_regclass('_schema_migrations') IS NULL"), "t");

  ASSERT_TRUE(block_on(io_, holder->query("SELECT pg_advisory_unlock($1)", key)));
  while (!outcome) io_.run_one();
  ASSERT_TRUE(*outcome) << outcome->error().display();
  EXPECT_EQ(ran(), "1");
}

TEST_F(MigrationTest, TwoRunnersRacingOnAnEmptyDatabaseBothSucceed) {
  auto second = *pg::Pool::create(io_.get_executor(), db_.url());
  std::vector<Result<void, MigrationError>> results;
  for (auto* p : {&*pool_, &second}) {
    asio::co_spawn(
        io_, [&, p]() -> asio::awaitable<void> { results.push_back(co_await run_migrations(*p)); },
        asio::detached);
  }
  while (results.size() < 2) io_.run_one();
  for (auto& r : results) EXPECT_TRUE(r) << r.error().display();
  EXPECT_EQ(rows(), "1:true,2:true,3:true,4:true,5:true,6:true,7:true,8:true");
}

class NoStandinTest : public MigrationTest {
 protected:
  NoStandinTest() : MigrationTest(false) {}
};

TEST_F(NoStandinTest, FirstMigrationFailsAndLeavesNothing) {
  auto r = migrate();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, MigrationError::Kind::failed);
  EXPECT_EQ(r.error().version, 1);
  EXPECT_TRUE(r.error().display().starts_with("while executing migration 1: function create_hypertable("))
      << r.error().display();
  EXPECT_EQ(rows(), "");
  EXPECT_EQ(db_.scalar("SELECT count(*) FROM pg_tables WHERE schemaname = 'public' AND tablename <> "
                       "'_schema_migrations'"),
            "0");
  EXPECT_EQ(db_.scalar("SELECT count(*) FROM pg_type WHERE typname = 'user_subscription'"), "0");
}

// ---- the embedded texts ----

std::string sha384_hex(const std::string& bytes) {
  unsigned char d[48];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_sha384(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < n; ++i) hex += fmt::format("{:02x}", d[i]);
  return hex;
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(EmbeddedMigrations, AreTheFilesByteForByteAndArePinned) {
  // A deliberate schema change updates these digests; an accidental edit of
  // an applied migration makes every deployed database refuse to start.
  const std::map<std::int64_t, std::pair<std::string, std::string>> pinned = {
      {1, {"001_initial_schema.sql",
           "99ec13392b648a7d10379445cfd8206a3ae418d32ffa281df81b0e3ec8ee12f6d7770e2cbe8aae6c663fa1e0432f8071"}},
      {2, {"002_add_mute.sql",
           "74b179e7688d93c102bb7cb106b06243f51e2473b0d696c9a2a1284fee44676f73486df98d2d083645e7cac50d130468"}},
      {3, {"003_social_surface.sql",
           "6f1d09efe4728981bd4fd3577637d6e4242f565a93c416215b29d9247605f4e2cd6e0015fb1b595008a7f639a05778fa"}},
      {4, {"004_auth_exchange_codes.sql",
           "f118fcf92fa7765212b9f9681b29dcd3cd5a8d3c21fe5d776bb0b2fd6f0749d1d9f5c793c95cb123a5c8920d7082fe28"}},
      {5, {"005_seasonal_eggs.sql",
           "1655f458ae353adf0a0570764b1eb556974507fea4f4fac9159b82107056015d9134dd1365e775a8d8b098656f9a05d3"}},
      {6, {"006_platform_admin.sql",
           "e51d37242ea0cc17e239b374139bc69afebbf583865f80af5f74d5896df71657664802caf9a25aaa0433eb18c19eeae3"}},
      {7, {"007_message_id_index.sql",
           "8be00d5f4304ebe0f57b1dea8629e0b775a0e1ec8dc5389a428842bae9f03cb7a502d2e0b1ef0d84a5a4dc1ad3bb7f57"}},
      {8, {"008_message_version.sql",
           "0fa8e3119c49a0d48720cb5df7e51485360dfa01bd9becec9746901d24674477c3f599a57228216209bd4e5333ecf36e"}},
  };
  const auto& list = embedded_migrations();
  ASSERT_EQ(list.size(), pinned.size());
  for (const auto& m : list) {
    SCOPED_TRACE(m.version);
    auto it = pinned.find(m.version);
    ASSERT_NE(it, pinned.end());
    const std::string file = read_file(std::string(DAVREL_SOURCE_DIR "/migrations/") + it->second.first);
    EXPECT_EQ(std::string(m.sql), file);
    EXPECT_EQ(sha384_hex(file), it->second.second);
    EXPECT_EQ(sha384_hex(std::string(m.sql)), it->second.second);
    std::string embedded_sum;
    for (unsigned char b : m.checksum) embedded_sum += fmt::format("{:02x}", b);
    EXPECT_EQ(embedded_sum, it->second.second);
  }
}

}  // namespace
}  // namespace davrel::db
