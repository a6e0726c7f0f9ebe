#include "support/test_db.hpp"

#include <libpq-fe.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace davrel::test {
namespace {

struct PgConn {
  explicit PgConn(const std::string& url) : c(PQconnectdb(url.c_str())) {
    if (PQstatus(c) != CONNECTION_OK) {
      std::string msg = PQerrorMessage(c);
      PQfinish(c);
      c = nullptr;
      throw std::runtime_error("test database: cannot connect: " + msg);
    }
  }
  ~PgConn() {
    if (c) PQfinish(c);
  }
  // The last result of `sql`; throws on any error.
  std::string run(const std::string& sql, bool want_value) const {
    if (!PQsendQuery(c, sql.c_str())) throw std::runtime_error(std::string("test database: ") + PQerrorMessage(c));
    std::string error, value;
    bool have_value = false;
    while (PGresult* r = PQgetResult(c)) {
      auto st = PQresultStatus(r);
      if (st == PGRES_FATAL_ERROR && error.empty()) error = PQresultErrorMessage(r);
      if (st == PGRES_TUPLES_OK && PQntuples(r) > 0 && PQnfields(r) > 0) {
        value = PQgetvalue(r, 0, 0);
        have_value = true;
      }
      PQclear(r);
    }
    if (!error.empty()) throw std::runtime_error("test database: " + error + "  in: " + sql);
    if (want_value && !have_value) throw std::runtime_error("test database: no row from: " + sql);
    return value;
  }
  PGconn* c;
};


std::string unique_name() {
  static std::atomic<int> counter{0};
  std::random_device rd;
  std::ostringstream os;
  os << "davrel_test_" << ::getpid() << "_" << counter++ << "_" << std::hex << (rd() & 0xFFFFFF);
  return os.str();
}

std::string with_database(const std::string& server, const std::string& name) {
  auto parsed = boost::urls::parse_uri(server);
  if (!parsed) throw std::runtime_error("DAVREL_TEST_DATABASE_URL is not a valid URL: " + server);
  boost::urls::url u(*parsed);
  u.set_path("/" + name);
  return std::string(u.buffer());
}

}  // namespace

std::string quote_ident(const std::string& s) {
  std::string out = "\"";
  for (char ch : s) out += ch == '"' ? std::string("\"\"") : std::string(1, ch);
  return out + "\"";
}

bool database_exists(const std::string& name) {
  std::string literal = "'";
  for (char ch : name) literal += ch == '\'' ? std::string("''") : std::string(1, ch);
  literal += "'";
  return PgConn(server_url()).run("SELECT EXISTS(SELECT 1 FROM pg_database WHERE datname = " + literal + ")", true) ==
         "t";
}

void exec_on_server(const std::string& sql) { PgConn(server_url()).run(sql, false); }

struct ServerLock::Conn {
  PgConn pg;
};

ServerLock::ServerLock(long long key) : conn_(new Conn{PgConn(server_url())}) {
  conn_->pg.run("SELECT pg_advisory_lock(" + std::to_string(key) + ")", false);
}

ServerLock::~ServerLock() { delete conn_; }  // closing the session releases the lock

std::string server_url() {
  const char* v = std::getenv("DAVREL_TEST_DATABASE_URL");
  if (!v || !*v) {
    throw std::runtime_error(
        "DAVREL_TEST_DATABASE_URL is not set: this test needs a PostgreSQL server "
        "(a postgres:// URL whose role may CREATE DATABASE)");
  }
  return v;
}

TestDatabase::TestDatabase(bool timescale_standin) {
  std::string server = server_url();
  name_ = unique_name();
  url_ = with_database(server, name_);
  PgConn(server).run("CREATE DATABASE " + quote_ident(name_), false);
  if (timescale_standin) {
    std::ifstream f(DAVREL_SOURCE_DIR "/scripts/sql/timescale_standin.sql", std::ios::binary);
    if (!f) throw std::runtime_error("test database: cannot read scripts/sql/timescale_standin.sql");
    std::stringstream sql;
    sql << f.rdbuf();
    exec(sql.str());
  }
}

TestDatabase::TestDatabase(Template from) {
  std::string server = server_url();
  name_ = unique_name();
  url_ = with_database(server, name_);
  PgConn(server).run("CREATE DATABASE " + quote_ident(name_) + " TEMPLATE " + quote_ident(from.name), false);
}

TestDatabase::~TestDatabase() {
  try {
    PgConn(server_url()).run("DROP DATABASE IF EXISTS " + quote_ident(name_) + " WITH (FORCE)", false);
  } catch (...) {
    // Leaves a stray database behind rather than masking the test's outcome.
  }
}

void TestDatabase::exec(const std::string& sql) const { PgConn(url_).run(sql, false); }

std::string TestDatabase::scalar(const std::string& sql) const { return PgConn(url_).run(sql, true); }

}  // namespace davrel::test
