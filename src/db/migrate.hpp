#pragma once
// The schema migration runner: brings the database up to the migrations
// built into the program, recording each in `_schema_migrations`, under a
// session advisory lock so that servers starting together take turns.
#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "pg/error.hpp"
#include "pg/pool.hpp"

namespace davrel::db {

struct Migration {
  std::int64_t version = 0;
  std::string description;
  std::string sql;                                // the exact text
  std::array<unsigned char, 48> checksum{};       // SHA-384 of `sql`

  // A migration whose checksum is computed from its text.
  static Migration from_sql(std::int64_t version, std::string description, std::string sql);
};

// The migrations compiled into the program, ascending by version.
std::vector<Migration> embedded_list();

struct MigrationError {
  enum class Kind {
    execute,   // the runner's own statements (lock, bookkeeping, transaction)
    failed,    // a migration's SQL failed
    dirty,     // a row records a half-applied migration
    missing,   // a recorded version this program does not know
    modified,  // a recorded checksum differs from the migration's
  };
  Kind kind = Kind::execute;
  std::int64_t version = 0;  // for every kind but `execute`
  pg::Error db;              // for `execute` and `failed`

  // The text an operator reads after "Server error: ".
  std::string display() const;
};

// The advisory-lock key of a database: 1026731422 × CRC-32 of its name.
std::int64_t migration_lock_key(std::string_view database_name);

// Applies every migration of `migrations` (walked in the given order) that
// `_schema_migrations` does not record, each in a transaction of its own,
// after checking the recorded ones. Takes one connection from the pool,
// lifts the statement time-outs on it, and closes it afterwards.
boost::asio::awaitable<Result<void, MigrationError>> run_migrations(pg::Pool pool);
boost::asio::awaitable<Result<void, MigrationError>> run_migrations(pg::Pool pool,
                                                                    std::vector<Migration> migrations);

}  // namespace davrel::db
