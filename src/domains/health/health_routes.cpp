/*
 * Answers GET /health by running one constant query and reporting its outcome in the database
 * field; the other two fields are constants.
 */
#include "domains/health/health_routes.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/describe.hpp>

#include <string>

#include "app/groups.hpp"
#include "openapi/derive.hpp"
#include "openapi/schema.hpp"
#include "pg/pool.hpp"
#include "web/operation.hpp"

namespace davrel::health {

struct HealthResponse {
  std::string status;
  std::string database;
  std::string version;
};
BOOST_DESCRIBE_STRUCT(HealthResponse, (), (status, database, version))

namespace {

constexpr std::string_view kProbeSql = "SELECT 1";

// Returns a plain record, not a result that can fail, so a database error appears only in the body
// while status stays "ok". A monitor that cares about the database has to read that field.
boost::asio::awaitable<HealthResponse> health_check(pg::Pool db) {
  HealthResponse r{"ok", "connected", "0.1.0"};
  auto row = co_await db.query_one(kProbeSql);
  // Two things can fail: the query itself, and reading its first column as a 32-bit integer.
  if (!row) {
    r.database = "error: " + row.error().message;
  } else if (auto v = row->get<int32_t>(0); !v) {
    r.database = "error: " + v.error().message;
  }
  co_return r;
}

web::Operation health_check_doc() { return openapi::describe("Health check endpoint", {{200, "Server is healthy"}}); }

}  // namespace

void register_routes(const app::Groups& groups) {
  // A probe takes no client turn: it must answer while clients queue
  // behind an unlisted proxy's single address.
  groups.pub.without_turns().get("/health", DAVREL_HANDLER(health::health_check), health_check_doc());
}

}  // namespace davrel::health
