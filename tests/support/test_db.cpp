#include "support/test_db.hpp"

#include <libpq-fe.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <vector>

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
  PgConn(const PgConn&) = delete;
  PgConn& operator=(const PgConn&) = delete;
  ~PgConn() {
    if (c) PQfinish(c);
  }
  // The last result of `sql`; throws on any error. With parameters, `sql`
  // is one statement whose $1… are bound to them (text, null when absent).
  std::string run(const std::string& sql, bool want_value, const std::vector<SqlParam>& params = {}) const {
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const auto& p : params) values.push_back(p.text ? p.text->c_str() : nullptr);
    const int sent = params.empty() ? PQsendQuery(c, sql.c_str())
                                    : PQsendQueryParams(c, sql.c_str(), static_cast<int>(values.size()), nullptr,
                                                        values.data(), nullptr, nullptr, 0);
    if (!sent) throw std::runtime_error(std::string("test database: ") + PQerrorMessage(c));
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

}  // namespace

// A blocking session kept for the life of its owner: opening a session
// (a backend started, a password exchange) costs far more than the short
// statements the tests send, and a route test sends dozens. A session found
// ended (a test that terminates the database's backends, a server restart)
// is opened again and the statement sent once more: a backend that had
// already gone never saw it.
class KeptConn {
 public:
  explicit KeptConn(std::string url) : url_(std::move(url)) {}

  std::string run(const std::string& sql, bool want_value, const std::vector<SqlParam>& params = {}) {
    std::lock_guard lock(mu_);
    if (conn_ && PQstatus(conn_->c) == CONNECTION_OK) {
      try {
        return conn_->run(sql, want_value, params);
      } catch (...) {
        if (PQstatus(conn_->c) == CONNECTION_OK) throw;  // the statement failed, not the session
      }
    }
    conn_.emplace(url_);
    return conn_->run(sql, want_value, params);
  }
  void close() {
    std::lock_guard lock(mu_);
    conn_.reset();
  }

 private:
  std::string url_;
  std::mutex mu_;
  std::optional<PgConn> conn_;
};

// The session on the server's own database for creating and dropping test
// databases, shared by the whole process. Never destroyed: a test database
// held in a static may be dropped during exit.
static KeptConn& server_conn() {
  static KeptConn* conn = new KeptConn(server_url());
  return *conn;
}

namespace {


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
  return server_conn().run("SELECT EXISTS(SELECT 1 FROM pg_database WHERE datname = " + literal + ")", true) == "t";
}

void exec_on_server(const std::string& sql) { server_conn().run(sql, false); }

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
  conn_ = std::make_unique<KeptConn>(url_);
  server_conn().run("CREATE DATABASE " + quote_ident(name_), false);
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
  conn_ = std::make_unique<KeptConn>(url_);
  server_conn().run("CREATE DATABASE " + quote_ident(name_) + " TEMPLATE " + quote_ident(from.name), false);
}

TestDatabase::~TestDatabase() {
  try {
    conn_->close();
    server_conn().run("DROP DATABASE IF EXISTS " + quote_ident(name_) + " WITH (FORCE)", false);
  } catch (...) {
    // Leaves a stray database behind rather than masking the test's outcome.
  }
}

void TestDatabase::exec(const std::string& sql) const { conn_->run(sql, false); }

std::string TestDatabase::scalar(const std::string& sql) const { return conn_->run(sql, true); }

void TestDatabase::exec(const std::string& sql, std::initializer_list<SqlParam> params) const {
  conn_->run(sql, false, params);
}

std::string TestDatabase::scalar(const std::string& sql, std::initializer_list<SqlParam> params) const {
  return conn_->run(sql, true, params);
}

void TestDatabase::disconnect() const { conn_->close(); }

}  // namespace davrel::test
