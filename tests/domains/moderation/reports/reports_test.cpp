// Reports: filing and the own views, the review lists, and the actions
// recorded on reports with the status each one sets and its audit row.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "domains/moderation/fixture.hpp"

using namespace davrel;
using davrel::test::ModerationTest;
using davrel::test::TestUser;

namespace {

// Files reports and records actions through the routes, then checks the replies against reports,
// report_actions and audit_log. The fixture's report() and act() do the setup and answer ids,
// which the tests use to follow a row through lists and status changes. Routes set their own
// timestamps, so where order matters a test moves created_at by SQL before it reads a list. The
// database is shared by the suite, so checks filter by a test's own users, vantles and ids, except
// in the platform list test, which first deletes the reports.
class ReportsTest : public ModerationTest {};

// Keeps the order of the list, so comparing the result checks the sorting as well as the members.
// It works for reports and for the actions nested in them, as both carry an id.
std::vector<std::string> ids_of(const boost::json::value& list) {
  std::vector<std::string> out;
  for (const auto& e : list.as_array()) out.emplace_back(e.at("id").as_string());
  return out;
}

TEST_F(ReportsTest, FilingChecksTextsAndStoresThemAsSent) {
  auto u = user("rep");
  auto target = user("bad");
  // The first body has both texts blank and shows that category is checked first. " spam" and
  // "Spam" pass the blank check but are not accepted as categories, so neither trimming nor case
  // folding takes place. The last case names a user who does not exist, which is refused with the
  // general 500 reply.
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {R"({"category":"  ","description":""})", 400, "category is required"},
      {R"({"category":"spam","description":" \t\n"})", 400, "description is required"},
      {R"({"category":" spam","description":"d"})", 500, "Internal server error"},
      {R"({"category":"Spam","description":"d"})", 500, "Internal server error"},
      {R"({"category":"spam","description":"d","reported_user_id":")" + Uuid::random_v4().to_string() + "\"}",
       500, "Internal server error"},
  };
  for (const auto& c : cases) {
    auto r = post("/api/v1/reports", u, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, error_body(c.error)) << c.body;
  }
  // A body without description is the frame's decoding refusal.
  EXPECT_EQ(post("/api/v1/reports", u, R"({"category":"spam"})").status, 422);
  // Each refusal above must have come without a stored report.
  EXPECT_EQ(scalar("SELECT count(*) FROM reports WHERE reporter_id = '" + u.id.to_string() + "'"), "0");

  // A null reported_user_id counts as absent, and the spaces around the description must come back
  // untouched.
  auto r = post("/api/v1/reports", u, R"({"category":"spam","description":"  spaced  ","reported_user_id":null})");
  ASSERT_EQ(r.status, 201) << r.body;
  auto body = json(r);
  EXPECT_EQ(body.at("description"), "  spaced  ");
  EXPECT_EQ(body.at("reporter_username"), jv(u.username));
  EXPECT_EQ(body.at("status"), "pending");
  EXPECT_TRUE(body.at("reported_user_id").is_null());
  EXPECT_TRUE(body.at("reported_message_id").is_null());
  EXPECT_TRUE(body.at("vantle_id").is_null());

  // A message id is stored without a look-up.
  const auto msg = Uuid::random_v4().to_string();
  auto second = post("/api/v1/reports", u,
                     R"({"category":"harassment","description":"x","reported_user_id":")" + target.id.to_string() +
                         R"(","reported_message_id":")" + msg + "\"}");
  ASSERT_EQ(second.status, 201) << second.body;
  EXPECT_EQ(json(second).at("reported_message_id"), jv(msg));

  // Moves the first report an hour back, so that the newest-first list must start with the second.
  exec("UPDATE reports SET created_at = created_at - interval '1 hour' WHERE id = '" +
       std::string(body.at("id").as_string()) + "'");
  auto mine = get("/api/v1/reports/mine", u);
  ASSERT_EQ(mine.status, 200);
  EXPECT_EQ(ids_of(json(mine)), (std::vector<std::string>{std::string(json(second).at("id").as_string()),
                                                          std::string(body.at("id").as_string())}));
  // Being the subject of a report does not put it in one's own list, which holds what one has
  // filed.
  EXPECT_EQ(get("/api/v1/reports/mine", target).body, "[]");
}

TEST_F(ReportsTest, LongDescriptionsAndReasonsAreRefusedBeforeAnyWrite) {
  auto admin = user("adm", true);
  auto owner = user("own");
  auto rep = user("rep");
  const std::string slug = "long" + std::to_string(next());
  auto vid = vantle(owner, slug);
  // The extra text is spliced in before the closing brace, so it must start with a comma. Here the
  // body ends in ,"vantle_id":"<vid>"}.
  auto id = report(rep, R"(,"vantle_id":")" + vid + "\"");
  // One character over the limit and exactly at it, to pin the bound from both sides.
  const std::string over(4001, 'x'), at(4000, 'x');

  struct Case {
    const TestUser* by;
    std::string path, body, error;
  } cases[] = {
      {&rep, "/api/v1/reports", R"({"category":"spam","description":")" + over + "\"}",
       "description must be at most 4000 characters"},
      {&admin, "/api/v1/admin/reports/" + id + "/action", R"({"action_type":"warn","reason":")" + over + "\"}",
       "reason must be at most 4000 characters"},
      {&owner, "/api/v1/vantles/" + slug + "/reports/" + id + "/action",
       R"({"action_type":"warn","reason":")" + over + "\"}", "reason must be at most 4000 characters"},
  };
  for (const auto& c : cases) {
    auto r = post(c.path, *c.by, c.body);
    EXPECT_EQ(r.status, 400) << c.path;
    EXPECT_EQ(r.body, error_body(c.error)) << c.path;
  }
  // The one report is from the setup above. The overlong one was not stored.
  EXPECT_EQ(scalar("SELECT count(*) FROM reports WHERE reporter_id = '" + rep.id.to_string() + "'"), "1");
  // Reads status, action count and audit count in one text, so "pending|0|0" means that neither
  // refused action left a trace on the report.
  EXPECT_EQ(scalar("SELECT status || '|' || (SELECT count(*) FROM report_actions WHERE report_id = '" + id +
                   "') || '|' || (SELECT count(*) FROM audit_log WHERE target_id = '" + id +
                   "') FROM reports WHERE id = '" + id + "'"),
            "pending|0|0");

  EXPECT_EQ(post("/api/v1/reports", rep, R"({"category":"spam","description":")" + at + "\"}").status, 201);
  EXPECT_EQ(post("/api/v1/admin/reports/" + id + "/action", admin, R"({"action_type":"warn","reason":")" + at + "\"}")
                .status,
            201);
  // The length shows that a reason at the limit is stored whole and not cut.
  EXPECT_EQ(scalar("SELECT count(*) FROM report_actions WHERE length(reason) = 4000 AND report_id = '" + id + "'"),
            "1");
}

TEST_F(ReportsTest, ActionsAgainstMeListNewestFirst) {
  auto admin = user("adm", true);
  auto reporter = user("rep");
  auto target = user("tgt");
  EXPECT_EQ(get("/api/v1/moderation/mine", target).body, "[]");
  auto against = report(reporter, R"(,"reported_user_id":")" + target.id.to_string() + "\"");
  // This report names no user, so the action recorded on it below must not turn up in the target's
  // list.
  auto other = report(reporter);
  auto first = act(admin, against, "warn");
  auto second = act(admin, against, "dismiss");
  act(admin, other, "warn");
  // The first action is moved back by an hour, so the expected order is second, then first.
  exec("UPDATE report_actions SET created_at = created_at - interval '1 hour' WHERE id = '" + first + "'");
  auto r = get("/api/v1/moderation/mine", target);
  ASSERT_EQ(r.status, 200);
  auto list = json(r);
  EXPECT_EQ(ids_of(list), (std::vector<std::string>{second, first}));
  EXPECT_EQ(list.at(0).at("action_type"), "dismiss");
  EXPECT_EQ(list.at(0).at("report_id"), jv(against));
  // Pins the exact number of members, so a field added to this view, such as the name of the
  // acting administrator, makes the test fail.
  EXPECT_EQ(list.at(0).as_object().size(), 5u);
}

TEST_F(ReportsTest, AdminListOrdersByGroupThenAgeAndPages) {
  // The platform list covers the reports of the whole database, so those left by other tests would
  // upset the exact order and the pages below.
  exec("DELETE FROM reports");
  auto admin = user("adm", true);
  auto rep = user("rep");
  // Statuses and ages (minutes ago); escalated first, pending next, the rest
  // together, oldest first in each group.
  struct Seed {
    // The seeds are mixed on purpose, so that neither filing order nor age alone gives the
    // expected list.
    const char* status;
    int age;
  } seeds[] = {{"resolved", 50}, {"pending", 10}, {"escalated", 5}, {"dismissed", 60},
               {"pending", 40},  {"escalated", 30}, {"in_review", 20}};
  std::vector<std::string> ids;
  // A report is filed as pending and dated by the route, so its status and age are set by SQL
  // afterwards.
  for (const auto& s : seeds) {
    ids.push_back(report(rep));
    exec(std::string("UPDATE reports SET status = '") + s.status + "', created_at = now() - interval '" +
         std::to_string(s.age) + " minutes' WHERE id = '" + ids.back() + "'");
  }
  // Indexes into seeds: escalated at 30 and 5 minutes (5, 2), pending at 40 and 10 (4, 1), then
  // the rest at 60, 50 and 20 (3, 0, 6). The dismissed, resolved and in_review reports are sorted
  // by age alone among themselves.
  const std::vector<std::string> expected{ids[5], ids[2], ids[4], ids[1], ids[3], ids[0], ids[6]};
  auto all = get("/api/v1/admin/reports", admin);
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_EQ(ids_of(json(all)), expected);
  // A report without actions carries an empty array, not a null or a missing member.
  EXPECT_EQ(json(all).at(0).at("actions"), boost::json::array{});

  // The actions come oldest first, with their actor's name.
  auto a1 = act(admin, ids[3], "warn");
  auto a2 = act(admin, ids[3], "dismiss");
  // The later action is moved a day back, so a2 must now come before a1 although it was recorded
  // after it.
  exec("UPDATE report_actions SET created_at = now() - interval '1 day' WHERE id = '" + a2 + "'");
  exec("UPDATE reports SET status = 'dismissed' WHERE id = '" + ids[3] + "'");
  auto dismissed = get("/api/v1/admin/reports?status=dismissed", admin);
  ASSERT_EQ(dismissed.status, 200);
  auto list = json(dismissed);
  EXPECT_EQ(ids_of(list), (std::vector<std::string>{ids[3]}));
  EXPECT_EQ(ids_of(list.at(0).at("actions")), (std::vector<std::string>{a2, a1}));
  EXPECT_EQ(list.at(0).at("actions").at(0).at("actor_username"), jv(admin.username));

  // An unknown status such as "Pending" matches nothing and is no error, while "all" does not
  // filter. Pages start at 1, so page 2 of size 2 holds expected[2] and expected[3], and 0 or a
  // negative page is read as the first. An offset too large for 64 bits must give an empty page,
  // not wrap round to some other one.
  struct Page {
    std::string query;
    std::vector<std::string> ids;
  } pages[] = {
      {"?status=Pending", {}},
      {"?status=all&per_page=2", {expected[0], expected[1]}},
      {"?page=2&per_page=2", {expected[2], expected[3]}},
      {"?page=0&per_page=2", {expected[0], expected[1]}},
      {"?page=-3&per_page=2", {expected[0], expected[1]}},
      {"?per_page=0", {}},
      {"?per_page=3&page=4611686018427387904", {}},  // (page - 1) x 3 leaves the 64-bit range
  };
  for (const auto& p : pages) {
    auto r = get("/api/v1/admin/reports" + p.query, admin);
    ASSERT_EQ(r.status, 200) << p.query << " " << r.body;
    EXPECT_EQ(ids_of(json(r)), p.ids) << p.query;
  }
  // Each report in a page carries its own actions, also beside others that
  // have some.
  auto a3 = act(admin, ids[0], "warn");
  auto a4 = act(admin, ids[6], "warn");
  auto a5 = act(admin, ids[0], "dismiss");
  // Reports are looked up by id here, not by position. The order within each list still counts: a3
  // was recorded before a5, and a2 was moved before a1 above.
  const std::map<std::string, std::vector<std::string>> actions_of{
      {ids[0], {a3, a5}}, {ids[3], {a2, a1}}, {ids[6], {a4}}};
  auto page = get("/api/v1/admin/reports", admin);
  ASSERT_EQ(page.status, 200);
  const auto listed = json(page);
  // Without this check, a report missing from the page would go unnoticed, since the loop visits
  // just what was returned.
  ASSERT_EQ(listed.as_array().size(), ids.size());
  for (const auto& r : listed.as_array()) {
    const std::string id(r.at("id").as_string());
    auto want = actions_of.contains(id) ? actions_of.at(id) : std::vector<std::string>{};
    EXPECT_EQ(ids_of(r.at("actions")), want) << id;
  }
  // A negative page size is an error, unlike the zero above, which gives an empty page.
  EXPECT_EQ(get("/api/v1/admin/reports?per_page=-1", admin).status, 500);
  EXPECT_EQ(get("/api/v1/admin/reports", rep).status, 403);
}

TEST_F(ReportsTest, VantleListNeedsModerateMessagesAndShowsOnlyThatVantle) {
  auto owner = user("own");
  auto mod = user("mod");
  auto plain = user("pl");
  auto admin = user("adm", true);
  auto rep = user("rep");
  const std::string slug = "rv" + std::to_string(next());
  auto vid = vantle(owner, slug);
  auto other_vid = vantle(owner, slug + "x");
  grant(vid, mod, access::permissions::MODERATE_MESSAGES);
  // This user holds a different permission, so the refusal below shows that MODERATE_MESSAGES
  // itself is asked for and not just some role in the vantle.
  grant(vid, plain, access::permissions::MANAGE_ROLES);

  EXPECT_EQ(get("/api/v1/vantles/nosuch" + slug + "/reports", plain).body, error_body("Vantle not found"));
  // A platform administrator is refused here too, as is the person who files the reports.
  for (const auto* u : {&plain, &admin, &rep}) {
    auto r = get("/api/v1/vantles/" + slug + "/reports", *u);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, error_body("Requires MODERATE_MESSAGES permission"));
  }
  auto older = report(rep, R"(,"vantle_id":")" + vid + "\"");
  auto newer = report(rep, R"(,"vantle_id":")" + vid + "\"");
  // This report and the next, one in another vantle and one in none, must stay out of the list.
  report(rep, R"(,"vantle_id":")" + other_vid + "\"");
  report(rep);
  // The age settles the newest-first order, and the resolved status shows that the list is not
  // limited to open reports.
  exec("UPDATE reports SET created_at = now() - interval '1 hour', status = 'resolved' WHERE id = '" + older + "'");
  for (const auto* u : {&mod, &owner}) {
    auto r = get("/api/v1/vantles/" + slug + "/reports", *u);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(ids_of(json(r)), (std::vector<std::string>{newer, older}));
    // Unlike the platform list, this one leaves the actions member out altogether.
    EXPECT_FALSE(json(r).at(0).as_object().contains("actions"));
  }
}

TEST_F(ReportsTest, PlatformActionSetsStatusAndWritesItsAuditRow) {
  auto admin = user("adm", true);
  auto rep = user("rep");
  auto id = report(rep);
  const std::string path = "/api/v1/admin/reports/" + id + "/action";
  // Runs the query afresh on each call, so it gives the status at that point of the test.
  auto status = [&] { return scalar("SELECT status FROM reports WHERE id = '" + id + "'"); };
  auto count = [&](const std::string& table, const std::string& col) {
    return scalar("SELECT count(*) FROM " + table + " WHERE " + col + " = '" + id + "'");
  };

  // Unknown report first, whatever the type.
  auto missing = post("/api/v1/admin/reports/" + Uuid::random_v4().to_string() + "/action", admin,
                      R"({"action_type":"nonsense"})");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, error_body("Report not found"));
  // Types are matched exactly: wrong case, an empty text and a trailing space each end in 500, and
  // the counts below show that nothing was written.
  for (const char* bad : {"Dismiss", "", "ban "}) {
    auto r = post(path, admin, std::string(R"({"action_type":")") + bad + "\"}");
    EXPECT_EQ(r.status, 500) << bad;
  }
  EXPECT_EQ(count("report_actions", "report_id"), "0");
  EXPECT_EQ(count("audit_log", "target_id"), "0");
  EXPECT_EQ(status(), "pending");

  // A left-out reason is an empty text in the reply and in report_actions, but null in the audit
  // metadata checked below.
  auto r = post(path, admin, R"({"action_type":"override"})");
  ASSERT_EQ(r.status, 201) << r.body;
  auto body = json(r);
  EXPECT_EQ(body.at("reason"), "");
  EXPECT_EQ(body.at("actor_username"), jv(admin.username));
  EXPECT_EQ(body.at("actor_id"), jv(admin.id.to_string()));
  EXPECT_EQ(body.at("report_id"), jv(id));
  EXPECT_EQ(status(), "resolved");
  EXPECT_EQ(scalar("SELECT reason FROM report_actions WHERE id = '" + std::string(body.at("id").as_string()) + "'"),
            "");
  // concat_ws prints a boolean as t, while a cast to text would give true. The reason key comes
  // before action_type because jsonb puts shorter keys first.
  EXPECT_EQ(scalar("SELECT concat_ws('|', action_type, target_type, actor_id, vantle_id IS NULL, metadata::text) "
                   "FROM audit_log WHERE target_id = '" + id + "'"),
            "admin_report_action|report|" + admin.id.to_string() + "|t|" +
                R"({"reason": null, "action_type": "override"})");

  // A dismissal leads to the status dismissed, and the reason reaches the audit row with its
  // spaces kept.
  ASSERT_EQ(post(path, admin, R"({"action_type":"dismiss","reason":"  why  "})").status, 201);
  EXPECT_EQ(status(), "dismissed");
  EXPECT_EQ(scalar("SELECT metadata->>'reason' FROM audit_log WHERE target_id = '" + id +
                   "' AND metadata->>'action_type' = 'dismiss'"),
            "  why  ");
  // A dismissed report can still be acted on, and the new action replaces its status.
  ASSERT_EQ(post(path, admin, R"({"action_type":"warn"})").status, 201);
  EXPECT_EQ(status(), "resolved");
  EXPECT_EQ(post(path, rep, R"({"action_type":"warn"})").status, 403);
}

TEST_F(ReportsTest, VantleActionChecksInOrderAndStaysInItsVantle) {
  auto owner = user("own");
  auto mod = user("mod");
  auto plain = user("pl");
  auto admin = user("adm", true);
  auto rep = user("rep");
  const std::string slug = "va" + std::to_string(next());
  auto vid = vantle(owner, slug);
  auto other_vid = vantle(owner, slug + "x");
  grant(vid, mod, access::permissions::MODERATE_MESSAGES);
  auto here = report(rep, R"(,"vantle_id":")" + vid + "\"");
  auto elsewhere = report(rep, R"(,"vantle_id":")" + other_vid + "\"");
  auto nowhere = report(rep);
  const std::string base = "/api/v1/vantles/" + slug + "/reports/";
  const std::string unknown = Uuid::random_v4().to_string();

  // The order is vantle, permission, action type, report, and several cases break a later rule
  // too, to show which check wins. The second sends a type that moderators may not use but answers
  // 403 because the permission is missing. The fourth has a wrong type and an unknown report and
  // answers 400. A report of another vantle, or of none, gets the same reply as an unknown one.
  struct Case {
    std::string path;
    const TestUser* by;
    std::string type;
    int status;
    std::string error;
  } cases[] = {
      {"/api/v1/vantles/no" + slug + "/reports/" + here + "/action", &plain, "warn", 404, "Vantle not found"},
      {base + here + "/action", &plain, "platform_ban", 403, "Requires MODERATE_MESSAGES permission"},
      {base + here + "/action", &admin, "warn", 403, "Requires MODERATE_MESSAGES permission"},
      {base + unknown + "/action", &mod, "platform_ban", 400,
       "Vantle moderators can only use: warn, mute, kick, ban, dismiss"},
      {base + unknown + "/action", &mod, "Warn", 400, "Vantle moderators can only use: warn, mute, kick, ban, dismiss"},
      {base + unknown + "/action", &mod, "warn", 404, "Report not found in this vantle"},
      {base + elsewhere + "/action", &mod, "warn", 404, "Report not found in this vantle"},
      {base + nowhere + "/action", &owner, "warn", 404, "Report not found in this vantle"},
  };
  for (const auto& c : cases) {
    auto r = post(c.path, *c.by, R"({"action_type":")" + c.type + "\"}");
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.type;
    EXPECT_EQ(r.body, error_body(c.error)) << c.path << " " << c.type;
  }
  // None of the refused requests may have recorded an action on the three real reports.
  EXPECT_EQ(scalar("SELECT count(*) FROM report_actions WHERE report_id IN ('" + here + "', '" + elsewhere + "', '" +
                   nowhere + "')"),
            "0");

  // The actions run one after another on the same report, so kick also has to bring it back from
  // dismissed to resolved.
  const std::pair<const char*, const char*> sets[] = {
      {"ban", "resolved"}, {"dismiss", "dismissed"}, {"kick", "resolved"}, {"mute", "resolved"}};
  for (const auto& [type, after] : sets) {
    auto r = post(base + here + "/action", mod, std::string(R"({"action_type":")") + type + "\"}");
    ASSERT_EQ(r.status, 201) << r.body;
    EXPECT_EQ(scalar("SELECT status FROM reports WHERE id = '" + here + "'"), after) << type;
  }
  // One audit row for each of the four actions above, tied to the vantle. The refused attempts add
  // none.
  EXPECT_EQ(scalar("SELECT count(*) FROM audit_log WHERE action_type = 'vantle_report_action' AND target_id = '" +
                   here + "' AND vantle_id = '" + vid + "' AND target_type = 'report'"),
            "4");
  // The platform route acts on the report of another vantle.
  act(admin, elsewhere, "suspend");
  // The vantle's moderator got 404 for this report, while the platform route could act on it.
  EXPECT_EQ(scalar("SELECT status FROM reports WHERE id = '" + elsewhere + "'"), "resolved");
}

TEST_F(ReportsTest, AStrangersReportAndTheDismissalsAuditRowOutliveTheDeletedVantle) {
  auto owner = user("own");
  auto stranger = user("str");
  const std::string slug = "gone" + std::to_string(next());
  auto vid = vantle(owner, slug);
  // One report stays untouched and the other is dismissed, so the deletion is tried on a report
  // with actions and on one without.
  auto reported = report(stranger, R"(,"vantle_id":")" + vid + "\"");
  auto dismissed = report(stranger, R"(,"vantle_id":")" + vid + "\"");
  ASSERT_EQ(post("/api/v1/vantles/" + slug + "/reports/" + dismissed + "/action", owner,
                 R"({"action_type":"dismiss"})")
                .status,
            201);

  auto r = del("/api/v1/vantles/" + slug, owner);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(scalar("SELECT count(*) FROM vantles WHERE id = '" + vid + "'"), "0");
  // Both reports keep their reporter and lose just the link to the vantle. The coalesce is needed
  // because joining a NULL with || would make the whole text NULL.
  for (const auto& id : {reported, dismissed}) {
    EXPECT_EQ(scalar("SELECT reporter_id || ' ' || coalesce(vantle_id::text, 'null') FROM reports WHERE id = '" + id +
                     "'"),
              stranger.id.to_string() + " null");
  }
  EXPECT_EQ(scalar("SELECT status FROM reports WHERE id = '" + dismissed + "'"), "dismissed");
  EXPECT_EQ(scalar("SELECT count(*) FROM report_actions WHERE report_id = '" + dismissed + "'"), "1");
  // The audit row stays as well, with its vantle_id cleared. The text 'null' comes from a row that
  // exists.
  EXPECT_EQ(scalar("SELECT coalesce(vantle_id::text, 'null') FROM audit_log WHERE action_type = "
                   "'vantle_report_action' AND target_id = '" + dismissed + "'"),
            "null");
}

TEST_F(ReportsTest, FailedStatusUpdateLeavesNoActionAndFailedAuditLeavesTheAct) {
  auto admin = user("adm", true);
  auto rep = user("rep");
  auto id = report(rep);
  const std::string path = "/api/v1/admin/reports/" + id + "/action";
  {
    // The guard's trigger lasts until the closing brace, so the block ends before the checks and
    // before the next request, which needs to update reports again.
    FailingWrites guard(*this, "reports", "UPDATE");
    auto r = post(path, admin, R"({"action_type":"warn"})");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, error_body("Internal server error"));
  }
  // The action and the status change stand or fall together: with the update refused, no action
  // may remain.
  EXPECT_EQ(scalar("SELECT count(*) FROM report_actions WHERE report_id = '" + id + "'"), "0");
  EXPECT_EQ(scalar("SELECT status FROM reports WHERE id = '" + id + "'"), "pending");
  EXPECT_EQ(scalar("SELECT count(*) FROM audit_log WHERE target_id = '" + id + "'"), "0");
  {
    // The audit row is not part of that unit. When its insert fails the request still answers 201,
    // and the checks below find the action and the new status in place with no audit row.
    FailingWrites guard(*this, "audit_log", "INSERT");
    auto r = post(path, admin, R"({"action_type":"dismiss"})");
    EXPECT_EQ(r.status, 201) << r.body;
  }
  EXPECT_EQ(scalar("SELECT count(*) FROM report_actions WHERE report_id = '" + id + "'"), "1");
  EXPECT_EQ(scalar("SELECT status FROM reports WHERE id = '" + id + "'"), "dismissed");
  EXPECT_EQ(scalar("SELECT count(*) FROM audit_log WHERE target_id = '" + id + "'"), "0");
}

}  // namespace
