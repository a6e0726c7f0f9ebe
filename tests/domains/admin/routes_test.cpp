// The console's route table: every route sits behind the administrator
// guard, and each one is described.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "domains/admin/fixture.hpp"
#include "openapi/document.hpp"

using namespace davrel;
using davrel::test::AdminTest;

namespace {

// Collects the routes the admin module registers, compares them with a fixed table, and builds the
// API document from the same list to check that it is complete.
class AdminRoutes : public AdminTest {};

TEST_F(AdminRoutes, AllNineBehindTheAdministratorGuardAndDescribed) {
  // Uses the same register function as the fixture's harness, so the table describes the routes
  // the other admin tests call.
  auto routes = test::module_routes(h().state(), "admin", &admin::register_routes);
  std::vector<std::string> table;
  for (const auto& r : routes) {
    table.push_back(r.group + " " + r.method + " " + r.pattern + " " + r.handler);
    EXPECT_TRUE(r.bearer) << r.pattern;
  }
  // The comparison includes order, so a new route must be added here at the place where it is
  // registered.
  EXPECT_EQ(table, (std::vector<std::string>{
                       "administrator GET /api/v1/admin/dashboard get_dashboard",
                       "administrator GET /api/v1/admin/users list_users",
                       "administrator GET /api/v1/admin/users/{id} get_user",
                       "administrator PATCH /api/v1/admin/users/{id} update_user",
                       "administrator POST /api/v1/admin/users/{id}/ban platform_ban_user",
                       "administrator DELETE /api/v1/admin/users/{id}/ban platform_unban_user",
                       "administrator GET /api/v1/admin/vantles list_vantles",
                       "administrator DELETE /api/v1/admin/vantles/{id} force_delete_vantle",
                       "administrator GET /api/v1/admin/system/health system_health",
                   }));
  auto doc = openapi::build_document(routes);
  // Each problem found becomes a failure of its own, so one run names them all.
  for (const auto& p : openapi::check_complete(routes, doc)) ADD_FAILURE() << p;
}

}  // namespace
