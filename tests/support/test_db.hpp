#pragma once
// Test helpers for code that talks to PostgreSQL.
//
//   davrel::test::TestDatabase db;              // fresh database, stand-in installed
//   auto pool = pg::Pool::create(io.get_executor(), db.url());
//   auto rows = davrel::test::block_on(io, pool->query("SELECT 1"));
//
// The server comes from DAVREL_TEST_DATABASE_URL (a postgres:// URL whose role
// may CREATE DATABASE); a test that needs it and finds it unset fails.
#include <concepts>
#include <exception>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "support/run.hpp"

namespace davrel::test {

// DAVREL_TEST_DATABASE_URL; throws (failing the test) when it is unset.
std::string server_url();

class KeptConn;

// One bound parameter of a test statement, sent as text; std::nullopt is
// NULL. Anything with `to_string()` (UUIDs, typed ids) goes as that text.
struct SqlParam {
  std::optional<std::string> text;

  SqlParam(std::string s) : text(std::move(s)) {}
  SqlParam(const char* s) : text(s) {}
  SqlParam(std::string_view s) : text(std::string(s)) {}
  SqlParam(bool b) : text(b ? "true" : "false") {}
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  SqlParam(T v) : text(std::to_string(v)) {}
  template <class T>
    requires requires(const T& t) {
      { t.to_string() } -> std::convertible_to<std::string>;
    }
  SqlParam(const T& v) : text(v.to_string()) {}
  SqlParam(std::nullopt_t) {}
};

// A new, uniquely named database, dropped (WITH (FORCE)) on destruction.
class TestDatabase {
 public:
  // `timescale_standin`: install scripts/sql/timescale_standin.sql, which the
  // first migration needs in place of the TimescaleDB extension.
  explicit TestDatabase(bool timescale_standin = true);
  // A copy of an existing database (CREATE DATABASE … TEMPLATE), much
  // cheaper than migrating a fresh one.
  struct Template {
    std::string name;
  };
  explicit TestDatabase(Template from);
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  const std::string& name() const { return name_; }
  // The server URL with this database's name in place of the original one.
  const std::string& url() const { return url_; }

  // Runs SQL (any number of statements) in this database over a blocking
  // session of its own, kept open between calls (one at a time across
  // threads); throws with the server's message on failure.
  void exec(const std::string& sql) const;
  // The first column of the first row as text ("" for NULL); throws when the
  // statement fails or returns no row.
  std::string scalar(const std::string& sql) const;
  // The same for one statement whose $1, $2… are bound to `params`:
  //   db.scalar("INSERT INTO t (name, owner) VALUES ($1, $2) RETURNING id", {name, owner.id});
  void exec(const std::string& sql, std::initializer_list<SqlParam> params) const;
  std::string scalar(const std::string& sql, std::initializer_list<SqlParam> params) const;
  // Ends that session now (the next exec or scalar opens another), for a
  // caller that needs the database free of sessions.
  void disconnect() const;

 private:
  std::string name_;
  std::string url_;
  std::unique_ptr<KeptConn> conn_;
};

// Whether a database of this name exists on the test server.
bool database_exists(const std::string& name);
// Runs SQL on the server's own database over a blocking connection; throws
// with the server's message on failure.
void exec_on_server(const std::string& sql);
// A session on the server's own database that holds a session-level
// advisory lock until it is destroyed (serialises work across the test
// processes that ctest runs at once).
class ServerLock {
 public:
  explicit ServerLock(long long key);
  ~ServerLock();
  ServerLock(const ServerLock&) = delete;
  ServerLock& operator=(const ServerLock&) = delete;

 private:
  struct Conn;
  Conn* conn_;
};
std::string quote_ident(const std::string& s);

}  // namespace davrel::test
