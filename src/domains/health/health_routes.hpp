#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/describe.hpp>

#include <string>

#include "app/groups.hpp"
#include "pg/pool.hpp"
#include "web/operation.hpp"

namespace davrel::health {

struct HealthResponse {
  std::string status;
  std::string database;
  std::string version;
};
BOOST_DESCRIBE_STRUCT(HealthResponse, (), (status, database, version))

// GET /health: liveness; reports whether the database answers.
boost::asio::awaitable<HealthResponse> health_check(pg::Pool db);
web::Operation health_check_doc();

void register_routes(const app::Groups& groups);

}  // namespace davrel::health
