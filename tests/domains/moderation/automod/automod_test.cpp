// Automod rule records per scope: the vantle-administrator check, the
// create checks, partial updates, confinement to the scope, and the exact
// audit rows each writer leaves (none for a vantle rule update).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "domains/moderation/fixture.hpp"

using namespace davrel;
using davrel::test::ModerationTest;
using davrel::test::TestUser;

namespace {

namespace perms = access::permissions;

// Sends rule requests over HTTP as different users, then compares the replies with what SQL finds
// in automod_rules and audit_log, so a correct reply over a wrong row still fails. The harness and
// its database last for the whole suite, so tests take fresh slugs from next() and mostly look
// rows up by id. The platform lifecycle test is the exception: it empties the rule table and
// counts audit rows across the whole log. It therefore relies on running before the tests that
// create rules, as GoogleTest's default definition order provides.
class AutomodTest : public ModerationTest {
 protected:
  // concat_ws drops NULL arguments, so a missing vantle_id or metadata is turned into '-' to keep
  // the later fields in position. Rows are joined with ';', oldest first, and the outer coalesce
  // turns the NULL that string_agg gives for no rows into an empty string.
  std::string audit_rows(const std::string& target) {
    return scalar(
        "SELECT coalesce(string_agg(concat_ws('|', action_type, target_type, actor_id, coalesce(vantle_id::text, "
        "'-'), coalesce(metadata::text, '-')), ';' ORDER BY created_at, action_type), '') "
        "FROM audit_log WHERE target_id = '" + target + "'");
  }
  // The last field tells whether updated_at still equals created_at, so a test that moves
  // created_at must expect false there. The config is compared as the text Postgres prints, with a
  // space after each colon and comma, not as it was sent.
  std::string rule_row(const std::string& id) {
    return scalar("SELECT concat_ws('|', rule_type, config::text, action, enabled::text, (updated_at = created_at)::text) "
                  "FROM automod_rules WHERE id = '" + id + "'");
  }
  // GoogleTest builds a new fixture object for each test, so each test gets its own administrator.
  // This initializer needs the harness, which SetUpTestSuite has made by then.
  TestUser admin_ = user("adm", true);
};

TEST_F(AutomodTest, PlatformRulesLifecycleWithAuditRows) {
  // The platform list below must start as an empty array, whatever rules the shared database
  // already holds.
  exec("DELETE FROM automod_rules");
  const std::string base = "/api/v1/admin/automod/rules";
  EXPECT_EQ(get(base, admin_).body, "[]");

  // The first body has both texts blank and shows that rule_type is checked before action. The
  // "\t" is an escape that JSON decodes to a tab, so whitespace alone counts as blank. " keyword"
  // and "warn" pass the blank check and end in the general 500 reply, which also shows that values
  // are not trimmed before use.
  struct Refused {
    std::string body;
    int status;
    std::string error;
  } refused[] = {
      {R"({"rule_type":" ","config":{},"action":""})", 400, "rule_type is required"},
      {R"({"rule_type":"keyword","config":{},"action":"\t"})", 400, "action is required"},
      {R"({"rule_type":" keyword","config":{},"action":"flag"})", 500, "Internal server error"},
      {R"({"rule_type":"keyword","config":{},"action":"warn"})", 500, "Internal server error"},
  };
  for (const auto& c : refused) {
    auto r = post(base, admin_, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, error_body(c.error)) << c.body;
  }
  EXPECT_EQ(post(base, admin_, R"({"rule_type":"keyword","action":"flag"})").status, 422) << "config is required";
  EXPECT_EQ(scalar("SELECT count(*) FROM automod_rules"), "0");
  // This counts the whole log, which the DELETE above does not clear.
  EXPECT_EQ(scalar("SELECT count(*) FROM audit_log WHERE target_type = 'automod_rule'"), "0");

  // The scope in the body has no effect: the route decides it, and the reply below says platform
  // with a null vantle_id.
  auto created = post(base, admin_, R"({"rule_type":"keyword","config":{"words":["x"]},"action":"flag","scope":"vantle"})");
  ASSERT_EQ(created.status, 201) << created.body;
  auto rule = json(created);
  const std::string id(rule.at("id").as_string());
  EXPECT_EQ(rule.at("scope"), "platform");
  EXPECT_TRUE(rule.at("vantle_id").is_null());
  EXPECT_EQ(rule.at("enabled"), true);
  EXPECT_EQ(rule.at("config"), boost::json::parse(R"({"words":["x"]})"));
  const std::string me = admin_.id.to_string();
  // The metadata text lists action before rule_type because jsonb orders keys by length first, not
  // in the order they were sent.
  EXPECT_EQ(audit_rows(id), "admin_create_automod_rule|automod_rule|" + me +
                                R"(|-|{"action": "flag", "rule_type": "keyword"})");

  // Partial updates: only the given columns change; null means absent; an
  // empty body changes nothing but is still audited.
  const std::string path = base + "/" + id;
  // The rows build on each other: each expected row is the state after that update and the ones
  // before it. The third still shows duplicate and remove from the second, for example. The
  // closing true says that these updates leave updated_at equal to created_at.
  struct Update {
    std::string body;
    std::string row;
  } updates[] = {
      {R"({"enabled":false})", R"(keyword|{"words": ["x"]}|flag|false|true)"},
      {R"({"rule_type":"duplicate","action":"remove"})", R"(duplicate|{"words": ["x"]}|remove|false|true)"},
      {R"({"config":[1,2],"enabled":true})", "duplicate|[1, 2]|remove|true|true"},
      {R"({"config":null,"rule_type":null})", "duplicate|[1, 2]|remove|true|true"},
      {"{}", "duplicate|[1, 2]|remove|true|true"},
  };
  for (const auto& u : updates) {
    auto r = send("PATCH", path, admin_, u.body);
    ASSERT_EQ(r.status, 200) << u.body << r.body;
    EXPECT_EQ(rule_row(id), u.row) << u.body;
    // The expected rule_type is the part of the row before the first '|', so "duplicate|[1,
    // 2]|remove|true|true" gives "duplicate".
    EXPECT_EQ(json(r).at("rule_type"), jv(u.row.substr(0, u.row.find('|'))));
  }
  // An empty rule_type counts as given, unlike null, and is refused with 500 here where a create
  // answers 400. The row must stay as it was.
  EXPECT_EQ(send("PATCH", path, admin_, R"({"rule_type":""})").status, 500);
  EXPECT_EQ(rule_row(id), "duplicate|[1, 2]|remove|true|true");
  // Five updates succeeded, including the one with nulls and the empty one. The refused sixth adds
  // no row.
  EXPECT_EQ(scalar("SELECT count(*) FROM audit_log WHERE target_id = '" + id +
                   "' AND action_type = 'admin_update_automod_rule' AND metadata IS NULL AND vantle_id IS NULL"),
            "5");

  auto listed = get(base, admin_);
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(json(listed).as_array().size(), 1u);

  auto gone = del(path, admin_);
  EXPECT_EQ(gone.status, 200);
  EXPECT_EQ(gone.body, R"({"message":"Automod rule deleted"})");
  auto again = del(path, admin_);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, error_body("Platform automod rule not found"));
  EXPECT_EQ(send("PATCH", path, admin_, "{}").body, error_body("Platform automod rule not found"));
  // The second delete answered 404 and must not add a row of its own.
  EXPECT_EQ(scalar("SELECT count(*) FROM audit_log WHERE target_id = '" + id +
                   "' AND action_type = 'admin_delete_automod_rule' AND metadata IS NULL"),
            "1");
  EXPECT_EQ(get(base, user("plain")).status, 403);
}

TEST_F(AutomodTest, ConfigValuesComeBackEqualAndEnabledDefaultsToTrue) {
  // The configs cover each kind of JSON value. A null config is stored as a value on create, while
  // in a PATCH it means absent. The null for enabled falls back to true.
  for (const char* config : {R"({"a":{"b":[1,"x",null]}})", "[]", R"("text")", "42", "true", "false", "null"}) {
    auto r = post("/api/v1/admin/automod/rules", admin_,
                  std::string(R"({"rule_type":"slow_mode","config":)") + config + R"(,"action":"mute","enabled":null})");
    ASSERT_EQ(r.status, 201) << config << r.body;
    EXPECT_EQ(json(r).at("config"), boost::json::parse(config)) << config;
    EXPECT_EQ(json(r).at("enabled"), true);
    // An empty PATCH changes nothing and answers the rule, so it serves here as a read of the
    // stored config.
    auto read = send("PATCH", "/api/v1/admin/automod/rules/" + std::string(json(r).at("id").as_string()), admin_, "{}");
    EXPECT_EQ(json(read).at("config"), boost::json::parse(config)) << config;
  }
  // The four-value array form of the body.
  auto r = post("/api/v1/admin/automod/rules", admin_, R"(["rate_limit",{"n":3},"ban",false])");
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(json(r).at("enabled"), false);
  // The array form has no default for a left-out last value: three values are a decoding refusal.
  EXPECT_EQ(post("/api/v1/admin/automod/rules", admin_, R"(["rate_limit",{},"ban"])").status, 422);
}

TEST_F(AutomodTest, ConfigsOverTheBoundAreRefusedBeforeAnyWrite) {
  auto owner = user("own");
  const std::string slug = "big" + std::to_string(next());
  vantle(owner, slug);
  const std::string admin_base = "/api/v1/admin/automod/rules", vantle_base = "/api/v1/vantles/" + slug + "/automod/rules";
  auto create = [&](const std::string& base, const TestUser& by) {
    auto r = post(base, by, R"({"rule_type":"keyword","config":{},"action":"flag"})");
    EXPECT_EQ(r.status, 201) << r.body;
    return std::string(json(r).at("id").as_string());
  };
  const auto admin_rule = create(admin_base, admin_), vantle_rule = create(vantle_base, owner);
  // A string config written as JSON in 16385 bytes, quotes included.
  const std::string big = "\"" + std::string(16383, 'c') + "\"";
  // Taken after the two creations, so the comparison at the end sees just the rows the refused
  // requests might add.
  const std::string audit_before = scalar("SELECT count(*) FROM audit_log");

  // The PATCH bodies also switch enabled off, so an update that applied one column before refusing
  // the config would show as false in rule_row.
  struct Case {
    const TestUser* by;
    std::string method, path, body;
  } cases[] = {
      {&admin_, "POST", admin_base, R"({"rule_type":"keyword","config":)" + big + R"(,"action":"flag"})"},
      {&admin_, "PATCH", admin_base + "/" + admin_rule, R"({"enabled":false,"config":)" + big + "}"},
      {&owner, "POST", vantle_base, R"({"rule_type":"keyword","config":)" + big + R"(,"action":"flag"})"},
      {&owner, "PATCH", vantle_base + "/" + vantle_rule, R"({"enabled":false,"config":)" + big + "}"},
  };
  for (const auto& c : cases) {
    auto r = send(c.method, c.path, *c.by, c.body);
    EXPECT_EQ(r.status, 400) << c.method << " " << c.path;
    EXPECT_EQ(r.body, error_body("config must be at most 16384 bytes of JSON")) << c.method << " " << c.path;
  }
  EXPECT_EQ(rule_row(admin_rule), "keyword|{}|flag|true|true");
  EXPECT_EQ(rule_row(vantle_rule), "keyword|{}|flag|true|true");
  EXPECT_EQ(scalar("SELECT count(*) FROM automod_rules WHERE length(config::text) > 16000"), "0");
  EXPECT_EQ(scalar("SELECT count(*) FROM audit_log"), audit_before);

  // 16382 characters and two quotes make 16384 bytes, exactly the bound, so this one is accepted.
  const std::string at = "\"" + std::string(16382, 'c') + "\"";
  EXPECT_EQ(send("PATCH", vantle_base + "/" + vantle_rule, owner, R"({"config":)" + at + "}").status, 200);
  // The #>> operator with an empty path takes the whole value as plain text without its quotes,
  // hence 16382 and not 16384.
  EXPECT_EQ(scalar("SELECT length(config #>> '{}') FROM automod_rules WHERE id = '" + vantle_rule + "'"), "16382");
}

TEST_F(AutomodTest, VantleAdministratorCheck) {
  auto owner = user("own");
  auto all_but_admin = user("abm");
  auto admin_role = user("adr");
  auto outsider = user("out");
  const std::string slug = "am" + std::to_string(next());
  auto vid = vantle(owner, slug);
  // The complement sets each bit except ADMINISTRATOR, so the 403 below shows that no other
  // permission stands in for it.
  grant(vid, all_but_admin, ~perms::ADMINISTRATOR);
  grant(vid, admin_role, perms::ADMINISTRATOR);
  const std::string base = "/api/v1/vantles/" + slug + "/automod/rules";

  // This user would fail the permission check as well, so the reply shows that the vantle is
  // looked up first.
  EXPECT_EQ(get("/api/v1/vantles/no" + slug + "/automod/rules", admin_).body, error_body("Vantle not found"));
  // The platform administrator is refused like the outsider: platform rights do not carry over
  // into a vantle.
  for (const auto* u : {&all_but_admin, &outsider, &admin_}) {
    auto r = get(base, *u);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, error_body("Requires ADMINISTRATOR permission"));
  }
  // The check comes before the body's.
  EXPECT_EQ(post(base, outsider, R"({"rule_type":"","config":{},"action":""})").body,
            error_body("Requires ADMINISTRATOR permission"));
  // The owner passes without a grant and without being a member.
  for (const auto* u : {&owner, &admin_role}) EXPECT_EQ(get(base, *u).body, "[]");
}

TEST_F(AutomodTest, VantleRulesStayInTheirVantleAndUpdatesAreNotAudited) {
  auto owner = user("own");
  const std::string slug = "ar" + std::to_string(next());
  auto vid = vantle(owner, slug);
  auto other_vid = vantle(owner, slug + "x");
  const std::string base = "/api/v1/vantles/" + slug + "/automod/rules";
  const std::string me = owner.id.to_string();

  EXPECT_EQ(post(base, owner, R"({"rule_type":"\n","config":{},"action":""})").body,
            error_body("rule_type is required"));
  auto platform = post("/api/v1/admin/automod/rules", admin_, R"({"rule_type":"keyword","config":{},"action":"flag"})");
  ASSERT_EQ(platform.status, 201);
  const std::string platform_id(json(platform).at("id").as_string());
  // The same owner holds this second vantle, so the refusals further down come from the rule's
  // scope and not from a lack of permission.
  auto foreign = post("/api/v1/vantles/" + slug + "x/automod/rules", owner,
                      R"({"rule_type":"keyword","config":{},"action":"flag"})");
  ASSERT_EQ(foreign.status, 201);
  const std::string foreign_id(json(foreign).at("id").as_string());
  EXPECT_EQ(json(foreign).at("vantle_id"), jv(other_vid));

  auto first = post(base, owner, R"({"rule_type":"account_age","config":{"days":3},"action":"remove"})");
  ASSERT_EQ(first.status, 201) << first.body;
  const std::string id(json(first).at("id").as_string());
  EXPECT_EQ(json(first).at("scope"), "vantle");
  EXPECT_EQ(json(first).at("vantle_id"), jv(vid));
  EXPECT_EQ(audit_rows(id), "vantle_create_automod_rule|automod_rule|" + me + "|" + vid +
                                R"(|{"action": "remove", "rule_type": "account_age"})");
  auto second = post(base, owner, R"({"rule_type":"duplicate","config":{},"action":"flag","enabled":false})");
  ASSERT_EQ(second.status, 201);
  // Sets the two rules an hour apart so that the oldest-first order below does not hang on close
  // timestamps.
  exec("UPDATE automod_rules SET created_at = created_at - interval '1 hour' WHERE id = '" + id + "'");

  auto listed = get(base, owner);
  ASSERT_EQ(listed.status, 200);
  auto list = json(listed).as_array();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list.at(0).at("id"), jv(id));
  EXPECT_EQ(list.at(1).at("id"), json(second).at("id"));

  for (const auto& foreign_rule : {platform_id, foreign_id}) {
    auto u = send("PATCH", base + "/" + foreign_rule, owner, R"({"enabled":false})");
    EXPECT_EQ(u.status, 404);
    EXPECT_EQ(u.body, error_body("Automod rule not found in this vantle"));
    EXPECT_EQ(del(base + "/" + foreign_rule, owner).body, error_body("Automod rule not found in this vantle"));
  }
  // The refused PATCH asked for enabled false, so the true here shows that it did not reach the
  // row.
  EXPECT_EQ(rule_row(platform_id), "keyword|{}|flag|true|true");
  // The platform route refuses a vantle rule like an unknown one.
  EXPECT_EQ(del("/api/v1/admin/automod/rules/" + id, admin_).body, error_body("Platform automod rule not found"));

  auto updated = send("PATCH", base + "/" + id, owner, R"({"action":"ban","config":{"days":7}})");
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(json(updated).at("action"), "ban");
  EXPECT_EQ(rule_row(id), R"(account_age|{"days": 7}|ban|true|false)") << "created_at was moved by the test";
  ASSERT_EQ(send("PATCH", base + "/" + id, owner, "{}").status, 200);
  // The one row is from the creation. The two successful updates above left none.
  EXPECT_EQ(scalar("SELECT count(*) FROM audit_log WHERE target_id = '" + id + "'"), "1");

  ASSERT_EQ(del(base + "/" + id, owner).status, 200);
  EXPECT_EQ(del(base + "/" + id, owner).body, error_body("Automod rule not found in this vantle"));
  EXPECT_EQ(scalar("SELECT count(*) FROM audit_log WHERE target_id = '" + id +
                   "' AND action_type = 'vantle_delete_automod_rule' AND metadata IS NULL AND vantle_id = '" + vid +
                   "'"),
            "1");
}

}  // namespace
