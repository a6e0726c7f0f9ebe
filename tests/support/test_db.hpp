#pragma once
// Test helpers for code that talks to PostgreSQL.
//
//   davrel::test::TestDatabase db;              // fresh database, stand-in installed
//   auto pool = pg::Pool::create(io.get_executor(), db.url());
//   auto rows = davrel::test::block_on(io, pool->query("SELECT 1"));
//
// The server comes from DAVREL_TEST_DATABASE_URL (a postgres:// URL whose role
// may CREATE DATABASE); a test that needs it and finds it unset fails.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

namespace davrel::test {

// DAVREL_TEST_DATABASE_URL; throws (failing the test) when it is unset.
std::string server_url();

class KeptConn;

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

// Runs `aw` on `io` from the calling thread until it completes, and returns
// its value (rethrowing an exception that escaped it). Background work left
// on `io` (a pool's idle-connection reaper) does not hold it up.
template <class T>
T block_on(boost::asio::io_context& io, boost::asio::awaitable<T> aw) {
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> out;
  std::exception_ptr err;
  bool done = false;
  boost::asio::co_spawn(
      io,
      [&out, a = std::move(aw)]() mutable -> boost::asio::awaitable<void> {
        if constexpr (std::is_void_v<T>) {
          co_await std::move(a);
          out.emplace(true);
        } else {
          out.emplace(co_await std::move(a));
        }
      },
      [&](std::exception_ptr e) {
        err = e;
        done = true;
      });
  io.restart();
  while (!done && io.run_one() > 0) {
  }
  if (err) std::rethrow_exception(err);
  if (!done) throw std::runtime_error("block_on: the io_context ran out of work before the coroutine finished");
  if constexpr (!std::is_void_v<T>) return std::move(*out);
}

}  // namespace davrel::test
