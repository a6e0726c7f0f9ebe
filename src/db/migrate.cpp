/*
 * Brings a database's schema up to a list of migrations and refuses to start when the recorded
 * history disagrees with that list. run_migrations takes one connection, lifts its time limits and
 * hands it to migrate, which locks, reads the bookkeeping rows, compares them and calls apply for
 * each version without a row. The advisory lock belongs to the session, so every statement of a
 * run must use that same connection, and the rows may be read only after the lock is held. Driver
 * errors are wrapped into MigrationError on the way up.
 */
#include "db/migrate.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <fmt/format.h>

#include "db/embedded_migrations.hpp"

namespace davrel::db {
namespace asio = boost::asio;

namespace {

// The table is built on the first call and kept. Empty input gives 0, since the initial and the
// final XOR cancel; "123456789" gives the standard check value 0xCBF43926.
std::uint32_t crc32(std::string_view bytes) {
  // The reflected CRC-32 of Ethernet and zlib.
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      // Eight rounds push one byte through the polynomial bit by bit. For i = 128, seven plain
      // shifts bring c to 1, and the eighth round gives t[128] = 0xEDB88320.
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : bytes) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

MigrationError execute_error(pg::Error e) {
  MigrationError m;
  m.kind = MigrationError::Kind::execute;
  m.db = std::move(e);
  return m;
}

// The database error stays empty for dirty, missing and modified, which come from comparing rows;
// display() does not read it for them.
MigrationError version_error(MigrationError::Kind k, std::int64_t version, pg::Error e = {}) {
  MigrationError m;
  m.kind = k;
  m.version = version;
  m.db = std::move(e);
  return m;
}

// IF NOT EXISTS lets each run issue this again. execution_time is in nanoseconds and holds -1
// until apply has measured it.
constexpr std::string_view kCreateTable =
    "CREATE TABLE IF NOT EXISTS _schema_migrations (\n"
    "    version BIGINT PRIMARY KEY,\n"
    "    description TEXT NOT NULL,\n"
    "    installed_on TIMESTAMPTZ NOT NULL DEFAULT now(),\n"
    "    success BOOLEAN NOT NULL,\n"
    "    checksum BYTEA NOT NULL,\n"
    "    execution_time BIGINT NOT NULL\n"
    ")";

// Hashes the name the server itself reports, so programs that reach the same database through
// different connection strings still contend for one lock.
asio::awaitable<Result<std::int64_t, pg::Error>> lock_key(pg::Connection& conn) {
  auto row = co_await conn.query_one("SELECT current_database()");
  if (!row) co_return unexpected(std::move(row).error());
  auto name = row->get<std::string>(0);
  if (!name) co_return unexpected(std::move(name).error());
  co_return migration_lock_key(*name);
}

// One migration: its SQL and its bookkeeping row commit together; the
// elapsed time is written afterwards, outside the transaction.
asio::awaitable<Result<void, MigrationError>> apply(pg::Connection& conn, const Migration& m) {
  const auto start = std::chrono::steady_clock::now();
  if (auto r = co_await conn.exec_batch("BEGIN"); !r) co_return unexpected(execute_error(std::move(r).error()));
  // The text runs inside the open transaction, so it must hold no BEGIN or COMMIT of its own, nor
  // a statement PostgreSQL refuses there, such as CREATE INDEX CONCURRENTLY.
  if (auto r = co_await conn.exec_batch(m.sql); !r) {
    // Dropping the connection on a failed ROLLBACK is what undoes the work then.
    if (auto rb = co_await conn.exec_batch("ROLLBACK"); !rb) conn.discard();
    co_return unexpected(version_error(MigrationError::Kind::failed, m.version, std::move(r).error()));
  }
  pg::Bytea checksum{{m.checksum.begin(), m.checksum.end()}};
  // The primary key on version also stops a list that names a new version twice: the second insert
  // fails and its SQL is rolled back with it.
  auto ins = co_await conn.execute(
      "INSERT INTO _schema_migrations (version, description, success, checksum, execution_time) "
      "VALUES ($1, $2, TRUE, $3, -1)",
      m.version, std::string_view(m.description), checksum);
  if (!ins) {
    if (auto rb = co_await conn.exec_batch("ROLLBACK"); !rb) conn.discard();
    co_return unexpected(execute_error(std::move(ins).error()));
  }
  // No ROLLBACK follows a failed COMMIT; the error travels up to run_migrations, which discards
  // the connection.
  if (auto r = co_await conn.exec_batch("COMMIT"); !r) co_return unexpected(execute_error(std::move(r).error()));
  const std::int64_t elapsed =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
  // By now the migration is committed. If this update fails the run reports an error, but the next
  // run finds the row and skips the version.
  auto upd = co_await conn.execute("UPDATE _schema_migrations SET execution_time = $1 WHERE version = $2",
                                   elapsed, m.version);
  if (!upd) co_return unexpected(execute_error(std::move(upd).error()));
  co_return Result<void, MigrationError>{};
}

// Each early return after the lock is taken leaves it held, so the caller must discard the
// connection on an error.
asio::awaitable<Result<void, MigrationError>> migrate(pg::Connection& conn, const std::vector<Migration>& list) {
  auto key = co_await lock_key(conn);
  if (!key) co_return unexpected(execute_error(std::move(key).error()));
  // Waits, without a time-out, while another session migrates this database.
  if (auto r = co_await conn.query("SELECT pg_advisory_lock($1)", *key); !r) {
    co_return unexpected(execute_error(std::move(r).error()));
  }
  // Runs under the lock because two sessions creating one table at the same time can collide in
  // PostgreSQL even with IF NOT EXISTS.
  if (auto r = co_await conn.execute(kCreateTable); !r) co_return unexpected(execute_error(std::move(r).error()));

  auto dirty = co_await conn.query_opt(
      "SELECT version FROM _schema_migrations WHERE success = false ORDER BY version LIMIT 1");
  if (!dirty) co_return unexpected(execute_error(std::move(dirty).error()));
  if (*dirty) {
    auto v = (*dirty)->get<std::int64_t>(0);
    if (!v) co_return unexpected(execute_error(std::move(v).error()));
    co_return unexpected(version_error(MigrationError::Kind::dirty, *v));
  }

  auto rows = co_await conn.query("SELECT version, checksum FROM _schema_migrations ORDER BY version");
  if (!rows) co_return unexpected(execute_error(std::move(rows).error()));
  std::vector<std::pair<std::int64_t, pg::Bytea>> applied;
  for (auto row : *rows) {
    auto r = row.as<std::int64_t, pg::Bytea>();
    if (!r) co_return unexpected(execute_error(std::move(r).error()));
    applied.emplace_back(std::get<0>(*r), std::move(std::get<1>(*r)));
  }
  // Finishes before anything is applied. With 1, 2 and 3 recorded and a list of 1 and 2, the run
  // ends with missing, version 3, and the schema is untouched.
  for (const auto& [version, sum] : applied) {
    bool known = std::any_of(list.begin(), list.end(), [&](const Migration& m) { return m.version == version; });
    if (!known) co_return unexpected(version_error(MigrationError::Kind::missing, version));
  }

  // Gaps are filled: with 1 and 3 recorded and a list of 1, 2, 3, version 2 is applied although 3
  // is already in place.
  for (const Migration& m : list) {
    auto it = std::find_if(applied.begin(), applied.end(), [&](const auto& a) { return a.first == m.version; });
    if (it != applied.end()) {
      const auto& sum = it->second.bytes;
      // The four-iterator form compares lengths too, so a stored checksum that is not 48 bytes
      // long counts as modified.
      if (!std::equal(sum.begin(), sum.end(), m.checksum.begin(), m.checksum.end())) {
        co_return unexpected(version_error(MigrationError::Kind::modified, m.version));
      }
      continue;
    }
    if (auto r = co_await apply(conn, m); !r) co_return unexpected(std::move(r).error());
  }

  auto again = co_await lock_key(conn);
  if (!again) co_return unexpected(execute_error(std::move(again).error()));
  // run_migrations discards the connection only on failure, so a successful run has to give the
  // lock back by statement.
  if (auto r = co_await conn.query("SELECT pg_advisory_unlock($1)", *again); !r) {
    co_return unexpected(execute_error(std::move(r).error()));
  }
  co_return Result<void, MigrationError>{};
}

}  // namespace

// The digest covers the exact bytes, so even a changed space or comment in an applied migration
// makes later runs stop with modified.
Migration Migration::from_sql(std::int64_t version, std::string description, std::string sql) {
  Migration m;
  m.version = version;
  m.description = std::move(description);
  m.sql = std::move(sql);
  unsigned int len = 0;
  EVP_Digest(m.sql.data(), m.sql.size(), m.checksum.data(), &len, EVP_sha384(), nullptr);
  return m;
}

// Copies the checksum stored beside each text instead of hashing again.
std::vector<Migration> embedded_list() {
  std::vector<Migration> out;
  for (const auto& e : embedded_migrations()) {
    Migration m;
    m.version = e.version;
    m.description = std::string(e.description);
    m.sql = std::string(e.sql);
    m.checksum = e.checksum;
    out.push_back(std::move(m));
  }
  return out;
}

std::string MigrationError::display() const {
  switch (kind) {
    case Kind::execute: return fmt::format("while executing migrations: {}", db.message);
    case Kind::failed: return fmt::format("while executing migration {}: {}", version, db.message);
    case Kind::dirty:
      return fmt::format(
          "migration {} is partially applied; fix it and remove its row from the _schema_migrations table",
          version);
    case Kind::missing:
      return fmt::format("migration {} was previously applied but is missing in the resolved migrations", version);
    case Kind::modified: return fmt::format("migration {} was previously applied but has been modified", version);
  }
  return {};
}

// Servers exclude each other only while they compute the same key, so the formula must stay fixed.
// The largest CRC, 4294967295, gives about 4.41e18, below the signed 64-bit limit of about
// 9.22e18.
std::int64_t migration_lock_key(std::string_view database_name) {
  return static_cast<std::int64_t>(crc32(database_name)) * 1026731422LL;
}

// Not a coroutine itself: it returns the other overload's awaitable, whose frame owns the pool and
// the list by value.
asio::awaitable<Result<void, MigrationError>> run_migrations(pg::Pool pool) {
  return run_migrations(std::move(pool), embedded_list());
}

asio::awaitable<Result<void, MigrationError>> run_migrations(pg::Pool pool, std::vector<Migration> migrations) {
  auto conn = co_await pool.acquire();
  if (!conn) co_return unexpected(execute_error(std::move(conn).error()));
  // A migration may take long, and waits for another server's run to end.
  if (auto lifted = co_await conn->lift_time_limits(); !lifted)
    co_return unexpected(execute_error(std::move(lifted).error()));
  auto r = co_await migrate(*conn, migrations);
  // On failure the lock is not released by a statement; closing the session
  // releases it (and anything else the failed run left on the connection).
  if (!r) conn->discard();
  co_return r;
}

}  // namespace davrel::db
