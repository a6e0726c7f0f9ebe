/*
 * Mounts the health routes alone on an app harness and checks that GET /health answers 200 with
 * the exact JSON despite bogus credentials, that HEAD sends no body, and that the /api/v1 path is
 * 404.
 */
#include <gtest/gtest.h>

#include "domains/health/health_routes.hpp"
#include "support/app/harness.hpp"

using namespace davrel;

TEST(Health, AnswersWithoutCredentialsAndReportsTheDatabase) {
  test::AppHarness h([](const app::Groups& g) { health::register_routes(g); });
  constexpr std::string_view ok = R"({"status":"ok","database":"connected","version":"0.1.0"})";
  auto r = h.call("GET", "/health", {{"authorization", "Bearer nonsense"}, {"cookie", "dvl_session=zzz"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, ok);
  EXPECT_EQ(r.headers.get("content-type"), "application/json");
  EXPECT_EQ(h.call("GET", "/api/v1/health").status, 404);
  auto head = h.call("HEAD", "/health");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
}
