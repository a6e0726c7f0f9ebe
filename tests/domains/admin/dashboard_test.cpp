// The dashboard counters on a database whose content the test knows, and
// the system health probe.
#include <gtest/gtest.h>

#include <string>

#include "domains/admin/fixture.hpp"
#include "domains/admin/health_text.hpp"

using namespace davrel;
using davrel::test::AdminTest;

namespace {

// Compares the whole JSON text of the dashboard and health replies, so member names and order
// count as well as values. The counter test reads the dashboard once with only its administrator
// present and again after inserting known rows. It has to run before the health test, which adds a
// user to the database they share. The error text cases call a plain function and need no harness.
class Dashboard : public AdminTest {};

TEST_F(Dashboard, CountersOnAKnownDatabase) {
  // An empty platform apart from the calling administrator.
  auto r = get("/api/v1/admin/dashboard");
  ASSERT_EQ(r.status, 200) << r.body;
  // The one user is the administrator from SetUp, who has no refresh token row and so is not
  // counted as active.
  EXPECT_EQ(r.body,
            R"({"total_users":1,"active_users_24h":0,"total_vantles":0,"pending_reports":0,"total_storage_bytes":0,)"
            R"("active_ws_connections":0})");

  auto a = user("da");
  auto b = user("db");
  auto banned = user("dc");
  exec("UPDATE users SET is_active = false, platform_banned_at = NOW() WHERE id = '" + banned.id.to_string() + "'");
  // Activity is steered through created_at alone: age is an interval taken off the current time,
  // while the expiry is the same for all.
  auto token = [&](const test::TestUser& u, const std::string& age) {
    exec("INSERT INTO refresh_tokens (user_id, token_hash, expires_at, created_at) VALUES ('" + u.id.to_string() +
         "', 'h', NOW() + INTERVAL '1 day', NOW() - INTERVAL '" + age + "')");
  };
  token(a, "1 minute");
  token(a, "2 hours");     // the same user counts once
  token(b, "25 hours");    // too old
  // One second outside the 24-hour window.
  token(banned, "24 hours 1 second");
  auto v1 = scalar("INSERT INTO vantles (name, slug, owner_id, storage_used) VALUES ('V1', 'd-v1', '" +
                   a.id.to_string() + "', 1000) RETURNING id");
  // Larger than 32 bits can hold, so the storage sum has to be 64-bit.
  exec("INSERT INTO vantles (name, slug, owner_id, storage_used) VALUES ('V2', 'd-v2', '" + a.id.to_string() +
       "', 5000000000)");
  for (const char* status : {"pending", "pending", "in_review", "dismissed"})
    exec("INSERT INTO reports (reporter_id, vantle_id, category, status) VALUES ('" + b.id.to_string() + "', '" + v1 +
         "', 'spam', '" + status + "')");

  r = get("/api/v1/admin/dashboard");
  ASSERT_EQ(r.status, 200) << r.body;
  // Four users are the administrator, a, b and the banned one, who still counts. Only a has a
  // token under 24 hours old, and 1000 + 5000000000 gives the storage. Of the four reports, the
  // two pending ones count.
  EXPECT_EQ(r.body,
            R"({"total_users":4,"active_users_24h":1,"total_vantles":2,"pending_reports":2,)"
            R"("total_storage_bytes":5000001000,"active_ws_connections":0})");
}

TEST_F(Dashboard, HealthReportsTheDatabaseAndLeavesTheRestUnchecked) {
  auto r = get("/api/v1/admin/system/health");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"database":"ok","nats":"unchecked","seaweedfs":"unchecked"})");
  auto plain = user("hp");
  EXPECT_EQ(h().call("GET", "/api/v1/admin/system/health", h().bearer(plain)).status, 403);
}

TEST(HealthText, FailureTextsCarryNoCredentials) {
  struct Case {
    const char* cause;
    const char* text;
  };
  // A URL is replaced whole, up to the next space. For a password setting only the value goes: the
  // key keeps its spelling, is matched in any case, and the text after the space stays.
  for (const auto& c : {
           Case{"pool timed out while waiting for an open connection",
                "error: pool timed out while waiting for an open connection"},
           Case{"invalid database URL: postgres://app:s3cret@db:5432/x is bad",
                "error: invalid database URL: [redacted] is bad"},
           Case{"connect failed (host=db password=s3cret user=app)", "error: connect failed (host=db password=[redacted] user=app)"},
           Case{"PASSWORD=s3cret", "error: PASSWORD=[redacted]"},
       }) {
    EXPECT_EQ(admin::database_error_text(c.cause), c.text) << c.cause;
  }
}

}  // namespace
