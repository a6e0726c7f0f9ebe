// The audit-log views: filters, paging and the vantle moderators' right.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "domains/moderation/fixture.hpp"

using namespace davrel;
using davrel::test::ModerationTest;
using davrel::test::TestUser;

namespace {

class AuditViewsTest : public ModerationTest {};

// Null becomes the marker "<null>"; any other value must be a string, since as_string throws on
// other kinds.
std::vector<std::string> field(const boost::json::value& list, const char* key) {
  std::vector<std::string> out;
  for (const auto& e : list.as_array())
    out.emplace_back(e.at(key).is_null() ? "<null>" : std::string(e.at(key).as_string()));
  return out;
}

TEST_F(AuditViewsTest, PlatformLogFiltersAndPages) {
  // The counts below are exact, so the log has to start empty; with both inserts it holds 122
  // rows.
  exec("DELETE FROM audit_log");
  auto admin = user("adm", true);
  auto other = user("oth", true);
  const std::string a = admin.id.to_string(), o = other.id.to_string();
  // 120 rows by the admin, numbered by age (row n is n minutes old), and two
  // more: one by the other administrator, one without an actor.
  exec("INSERT INTO audit_log (actor_id, action_type, target_type, created_at, metadata) "
       "SELECT '" + a + "', 'act' || n, CASE WHEN n % 2 = 0 THEN 'user' ELSE 'report' END, "
       "now() - n * interval '1 minute', jsonb_build_object('n', n) FROM generate_series(1, 120) n");
  exec("INSERT INTO audit_log (actor_id, action_type, target_type, created_at) VALUES "
       "('" + o + "', 'act1', 'config', now() - interval '1 day'), "
       "(NULL, 'orphan', 'vantle', now() - interval '2 days')");
  // On a failed request the lambda records the failure and returns an empty array, so the size
  // checks can still run.
  auto page = [&](const std::string& q) {
    auto r = get("/api/v1/admin/audit-log" + q, admin);
    EXPECT_EQ(r.status, 200) << q << r.body;
    return r.status == 200 ? json(r) : boost::json::value(boost::json::array{});
  };
  auto actions = [&](const std::string& q) { return field(page(q), "action_type"); };

  // Without per_page a page holds 50 rows; larger requests are capped at 100, and 0 gives none.
  EXPECT_EQ(page("").as_array().size(), 50u);
  EXPECT_EQ(actions("").front(), "act1");
  EXPECT_EQ(page("?per_page=500").as_array().size(), 100u);
  EXPECT_EQ(page("?per_page=0").as_array().size(), 0u);
  // Page numbers below 1 are read as page 1.
  for (const char* first : {"?page=0", "?page=-3", "?page=1"}) EXPECT_EQ(actions(first).front(), "act1") << first;
  // Page 3 of 20 skips 40 rows, and since row n is n minutes old, the next newest is act41.
  EXPECT_EQ(actions("?page=3&per_page=20").front(), "act41");
  EXPECT_EQ(page("?page=9223372036854775807&per_page=100").as_array().size(), 0u);
  EXPECT_EQ(get("/api/v1/admin/audit-log?per_page=-1", admin).status, 500);

  // Both administrators have an act1 row, so the action filter alone finds two. Adding the actor
  // narrows it to one: filters combine, and each must match.
  EXPECT_EQ(actions("?action_type=act1"), (std::vector<std::string>{"act1", "act1"}));
  EXPECT_EQ(actions("?action_type=act1&actor_id=" + o), (std::vector<std::string>{"act1"}));
  EXPECT_EQ(actions("?actor_id=" + o + "&target_type=config"), (std::vector<std::string>{"act1"}));
  EXPECT_EQ(actions("?actor_id=" + o + "&target_type=user"), std::vector<std::string>{});
  // An empty action_type means no filter: 122 rows less the first page of 100 leaves 22. A single
  // space is taken as a real value and matches nothing.
  EXPECT_EQ(page("?action_type=&per_page=100&page=2").as_array().size(), 22u);
  EXPECT_EQ(page("?action_type=%20").as_array().size(), 0u);
  // Odd rows are reports, which makes 60 of the 120.
  EXPECT_EQ(page("?target_type=report&per_page=100").as_array().size(), 60u);
  // The actor filter differs from action_type: an empty value is refused, not ignored.
  EXPECT_EQ(get("/api/v1/admin/audit-log?actor_id=", admin).status, 400);

  // A row without an actor must still be listed, so finding the username may not drop it. Its
  // unset fields appear as null.
  auto last = page("?action_type=orphan").at(0).as_object();
  for (const char* k : {"actor_id", "actor_username", "target_id", "vantle_id", "metadata"})
    EXPECT_TRUE(last.at(k).is_null()) << k;
  auto first = page("?per_page=1").at(0).as_object();
  EXPECT_EQ(first.at("actor_username"), jv(admin.username));
  EXPECT_EQ(first.at("metadata"), boost::json::parse(R"({"n":1})"));
  const std::vector<std::string> keys{"id",        "actor_id",  "actor_username", "action_type", "target_type",
                                      "target_id", "vantle_id", "metadata",       "created_at"};
  std::vector<std::string> got;
  for (const auto& kv : first) got.emplace_back(kv.key());
  EXPECT_EQ(got, keys);
  EXPECT_EQ(get("/api/v1/admin/audit-log", user("plain")).status, 403);
}

TEST_F(AuditViewsTest, VantleLogForItsModeratorsOnly) {
  auto owner = user("own");
  auto mod = user("mod");
  auto admin_only = user("ado");
  auto roles_only = user("rol");
  auto platform_admin = user("pad", true);
  // The running number keeps the slug from clashing with vantles made by other tests.
  const std::string slug = "al" + std::to_string(next());
  auto vid = vantle(owner, slug);
  auto other_vid = vantle(owner, slug + "x");
  // The three grants separate the cases: the exact permission, ADMINISTRATOR in its place, and a
  // permission that does not open the log.
  grant(vid, mod, access::permissions::MODERATE_MESSAGES);
  grant(vid, admin_only, access::permissions::ADMINISTRATOR);
  grant(vid, roles_only, access::permissions::MANAGE_ROLES);
  const std::string base = "/api/v1/vantles/" + slug + "/audit-log";

  // The vantle is looked up before rights are checked: a user without the permission is told that
  // it does not exist.
  EXPECT_EQ(get("/api/v1/vantles/no" + slug + "/audit-log", roles_only).body, error_body("Vantle not found"));
  // Being a platform administrator gives no right inside a vantle, and MANAGE_ROLES does not stand
  // in for MODERATE_MESSAGES.
  for (const auto* u : {&roles_only, &platform_admin}) {
    auto r = get(base, *u);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, error_body("Requires MODERATE_MESSAGES permission"));
  }

  // A moderator's action on a vantle report lands here; the platform's does
  // not, nor do rows of another vantle.
  auto rep = user("rep");
  auto id = report(rep, R"(,"vantle_id":")" + vid + "\"");
  ASSERT_EQ(post("/api/v1/vantles/" + slug + "/reports/" + id + "/action", mod, R"({"action_type":"kick"})").status,
            201);
  // Acts on the very same report as the moderator did, so the report's vantle alone does not bring
  // a row into this log.
  act(platform_admin, id, "override");
  exec("INSERT INTO audit_log (actor_id, action_type, target_type, vantle_id) VALUES ('" + owner.id.to_string() +
       "', 'elsewhere', 'vantle', '" + other_vid + "')");
  exec("INSERT INTO audit_log (actor_id, action_type, target_type, vantle_id, created_at) VALUES ('" +
       owner.id.to_string() + "', 'older', 'vantle', '" + vid + "', now() - interval '1 hour')");
  // Three ways in: the permission itself, ADMINISTRATOR, and ownership, for which this test makes
  // no grant. All three see the same two rows, newest first.
  for (const auto* u : {&mod, &admin_only, &owner}) {
    auto r = get(base, *u);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(field(json(r), "action_type"), (std::vector<std::string>{"vantle_report_action", "older"}));
  }
  // With one row to a page, page 2 skips the moderator's action and shows the row from an hour
  // ago.
  EXPECT_EQ(field(json(get(base + "?page=2&per_page=1", mod)), "action_type"), (std::vector<std::string>{"older"}));
  EXPECT_EQ(get(base + "?per_page=0", mod).body, "[]");
}

}  // namespace
