// Appeals: who may appeal which action, once; the administrators' list and
// the one-time review with its audit row.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "domains/moderation/fixture.hpp"

using namespace davrel;
using davrel::test::ModerationTest;
using davrel::test::TestUser;

namespace {

// GoogleTest builds a new fixture object for each test, so each test gets its own administrator,
// who both takes the actions and reviews the appeals.
class AppealsTest : public ModerationTest {
 protected:
  // An action recorded on a report against `target`.
  std::string action_against(const TestUser& target, const std::string& type = "warn") {
    // Each call files a fresh report and acts on it, so repeated calls for one target give
    // separate actions that can each be appealed once.
    auto rep = user("rep");
    auto id = report(rep, R"(,"reported_user_id":")" + target.id.to_string() + "\"");
    return act(admin_, id, type);
  }
  http::Response appeal(const TestUser& by, const std::string& action, const std::string& reason) {
    // Serializing through Boost.JSON escapes the tab and newline in the blank-reason case; pasting
    // the text into a raw string would make invalid JSON.
    return post("/api/v1/appeals", by,
                boost::json::serialize(boost::json::object{{"report_action_id", action}, {"reason", reason}}));
  }
  std::string appeal_id(const TestUser& by, const std::string& action) {
    auto r = appeal(by, action, "please");
    // ASSERT_* cannot be used in a function that returns a value, so a failed filing is recorded
    // here and the caller goes on with an empty id.
    EXPECT_EQ(r.status, 201) << r.body;
    return r.status == 201 ? std::string(json(r).at("id").as_string()) : std::string();
  }
  // The body is passed as raw JSON so that tests can leave the reason out, which differs from
  // sending an empty one.
  http::Response review(const std::string& id, const std::string& body) {
    return post("/api/v1/admin/appeals/" + id + "/review", admin_, body);
  }

  // This runs during construction, before any SetUp, so user() must already work at that point.
  TestUser admin_ = user("adm", true);
};

// Keeps the order of the reply, so comparing the result checks sorting as well as content.
std::vector<std::string> ids_of(const boost::json::value& list) {
  std::vector<std::string> out;
  for (const auto& e : list.as_array()) out.emplace_back(e.at("id").as_string());
  return out;
}

TEST_F(AppealsTest, FilingRefusalsComeInOrder) {
  auto target = user("tgt");
  auto other = user("oth");
  auto action = action_against(target);
  // This report names no user, so the action on it exists but there is nobody who could appeal it.
  auto no_user_report = report(user("rep"));
  auto no_user_action = act(admin_, no_user_report, "dismiss");
  const auto unknown = Uuid::random_v4().to_string();

  // The first case breaks two rules at once, a blank reason and an unknown action, and expects
  // 400: the reason is checked before the lookup. An action without a reported user answers the
  // same 404 as a missing one. The last case shows that the administrator who took the action may
  // not appeal it either.
  struct Case {
    const TestUser* by;
    std::string action;
    std::string reason;
    int status;
    std::string error;
  } cases[] = {
      {&target, unknown, " \t\n", 400, "reason is required"},
      {&target, unknown, "why", 404, "Report action not found"},
      {&target, no_user_action, "why", 404, "Report action not found"},
      {&other, action, "why", 403, "You can only appeal actions against yourself"},
      {&admin_, action, "why", 403, "You can only appeal actions against yourself"},
  };
  for (const auto& c : cases) {
    auto r = appeal(*c.by, c.action, c.reason);
    EXPECT_EQ(r.status, c.status) << c.error;
    EXPECT_EQ(r.body, error_body(c.error));
  }

  // Whitespace matters only for the blank check; the reason is stored and returned with its outer
  // spaces.
  auto r = appeal(target, action, "  keep my spaces ");
  ASSERT_EQ(r.status, 201) << r.body;
  auto body = json(r);
  EXPECT_EQ(body.at("reason"), "  keep my spaces ");
  EXPECT_EQ(body.at("status"), "pending");
  EXPECT_EQ(body.at("user_id"), jv(target.id.to_string()));
  EXPECT_EQ(body.at("report_action_id"), jv(action));
  // The review fields are present as null until a decision is made.
  for (const char* k : {"reviewer_id", "reviewer_reason", "reviewed_at"}) EXPECT_TRUE(body.at(k).is_null()) << k;

  auto again = appeal(target, action, "again");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, error_body("You have already appealed this action"));
  // Still refused once the first appeal is decided.
  ASSERT_EQ(review(std::string(body.at("id").as_string()), R"({"status":"upheld"})").status, 200);
  EXPECT_EQ(appeal(target, action, "again").status, 409);
}

TEST_F(AppealsTest, LongReasonsAreRefusedBeforeAnyWrite) {
  auto target = user("tgt");
  auto action = action_against(target);
  // The limit is inclusive: 4000 characters pass and 4001 fail. The same limit holds for the
  // appeal's reason and the reviewer's.
  const std::string over(4001, 'w'), at(4000, 'w');

  auto r = appeal(target, action, over);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, error_body("reason must be at most 4000 characters"));
  EXPECT_EQ(scalar("SELECT count(*) FROM appeals WHERE user_id = '" + target.id.to_string() + "'"), "0");

  // The id is read from this row next, so the test cannot go on if filing failed.
  ASSERT_EQ(appeal(target, action, at).status, 201);
  auto id = scalar("SELECT id FROM appeals WHERE user_id = '" + target.id.to_string() + "'");
  r = review(id, R"({"status":"upheld","reason":")" + over + "\"}");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, error_body("reason must be at most 4000 characters"));
  // Reads both effects of a review in one value. "pending|0" means the refused review neither
  // decided the appeal nor left an audit row.
  EXPECT_EQ(scalar("SELECT status || '|' || (SELECT count(*) FROM audit_log WHERE target_id = '" + id +
                   "') FROM appeals WHERE id = '" + id + "'"),
            "pending|0");

  // The same appeal can still be decided, because the refused attempt left it pending.
  EXPECT_EQ(review(id, R"({"status":"upheld","reason":")" + at + "\"}").status, 200);
  EXPECT_EQ(scalar("SELECT length(content) || '|' || length(review_reason) FROM appeals WHERE id = '" + id + "'"),
            "4000|4000");
}

TEST_F(AppealsTest, OwnListNewestFirst) {
  auto target = user("tgt");
  EXPECT_EQ(get("/api/v1/appeals/mine", target).body, "[]");
  // Two actions are needed, since one action accepts only one appeal from its target.
  auto first = appeal_id(target, action_against(target));
  auto second = appeal_id(target, action_against(target, "dismiss"));
  auto someone = user("x");
  appeal_id(someone, action_against(someone));  // someone else's appeal exists too
  // Ages the first appeal by an hour, so the expected order does not hang on two nearly equal
  // creation times.
  exec("UPDATE appeals SET created_at = now() - interval '1 hour' WHERE id = '" + first + "'");
  auto r = get("/api/v1/appeals/mine", target);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(ids_of(json(r)), (std::vector<std::string>{second, first}));
}

TEST_F(AppealsTest, AdminListPutsPendingFirstAndPages) {
  // The administrators' list covers everyone's appeals, so rows left from elsewhere would upset
  // the exact lists below.
  exec("DELETE FROM appeals");
  auto target = user("tgt");
  std::vector<std::string> ids;
  // Ages in minutes; 0 and 2 get decided.
  const int ages[] = {10, 40, 50, 20};
  for (int age : ages) {
    ids.push_back(appeal_id(target, action_against(target)));
    exec("UPDATE appeals SET created_at = now() - interval '" + std::to_string(age) + " minutes' WHERE id = '" +
         ids.back() + "'");
  }
  ASSERT_EQ(review(ids[0], R"({"status":"overturned"})").status, 200);
  ASSERT_EQ(review(ids[2], R"({"status":"modified"})").status, 200);
  // Pending come first, then decided, and within each group the oldest leads: 40 and 20 minutes,
  // then 50 and 10. Creation order would give a different list.
  const std::vector<std::string> expected{ids[1], ids[3], ids[2], ids[0]};
  // An empty status is a real filter that matches nothing, as is the wrongly capitalized "Upheld";
  // only "all" or no status lifts it. Page 2 of 3 skips three rows and leaves ids[0]. A negative
  // page counts as the first, and a huge page number gives an empty list, not an overflow.
  struct Page {
    std::string query;
    std::vector<std::string> ids;
  } pages[] = {
      {"", expected},
      {"?status=all", expected},
      {"?status=pending", {ids[1], ids[3]}},
      {"?status=", {}},
      {"?status=Upheld", {}},
      {"?per_page=500", expected},
      {"?per_page=0", {}},
      {"?page=2&per_page=3", {ids[0]}},
      {"?page=-3&per_page=1", {ids[1]}},
      {"?page=9223372036854775807&per_page=2", {}},
  };
  for (const auto& p : pages) {
    auto r = get("/api/v1/admin/appeals" + p.query, admin_);
    ASSERT_EQ(r.status, 200) << p.query << r.body;
    EXPECT_EQ(ids_of(json(r)), p.ids) << p.query;
  }
  EXPECT_EQ(get("/api/v1/admin/appeals?per_page=-2", admin_).status, 500);
  EXPECT_EQ(get("/api/v1/admin/appeals", target).status, 403);
}

TEST_F(AppealsTest, ReviewDecidesOnceAndWritesItsAuditRow) {
  auto target = user("tgt");
  auto report_action = action_against(target);
  auto id = appeal_id(target, report_action);
  const auto unknown = Uuid::random_v4().to_string();

  // Each bad status is tried on a real and an unknown id, and both give 400, so the status is
  // checked before the appeal is looked up. Matching is exact in case and spacing, and "pending"
  // is not a decision.
  for (const char* bad : {"pending", "Upheld", " upheld"}) {
    for (const auto& which : {id, unknown}) {
      auto r = review(which, std::string(R"({"status":")") + bad + "\"}");
      EXPECT_EQ(r.status, 400) << bad;
      EXPECT_EQ(r.body, error_body("status must be one of: upheld, overturned, modified"));
    }
  }
  auto missing = review(unknown, R"({"status":"upheld"})");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, error_body("Appeal not found or already reviewed"));

  auto r = review(id, R"({"status":"overturned"})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto body = json(r);
  EXPECT_EQ(body.at("status"), "overturned");
  EXPECT_EQ(body.at("reviewer_id"), jv(admin_.id.to_string()));
  EXPECT_TRUE(body.at("reviewer_reason").is_null());
  EXPECT_FALSE(body.at("reviewed_at").is_null());
  // concat_ws skips NULL arguments, so a missing actor or target type would shorten the string and
  // fail the comparison. The metadata holds the absent reason as a JSON null, not as a missing
  // key.
  EXPECT_EQ(scalar("SELECT concat_ws('|', actor_id, action_type, target_type, vantle_id IS NULL, metadata::text) "
                   "FROM audit_log WHERE target_id = '" + id + "'"),
            admin_.id.to_string() + R"(|admin_review_appeal|appeal|t|{"reason": null, "status": "overturned"})");
  // Nothing else changes: the action and its report stay as they were.
  EXPECT_EQ(scalar("SELECT count(*) FROM report_actions WHERE id = '" + report_action + "'"), "1");

  // A decided appeal gets the same 404 as an unknown one, and the later status and reason must not
  // replace the first.
  auto second = review(id, R"({"status":"upheld","reason":"changed my mind"})");
  EXPECT_EQ(second.status, 404);
  EXPECT_EQ(second.body, error_body("Appeal not found or already reviewed"));
  // Without coalesce, joining with a NULL reason would make the whole value NULL and hide the
  // status.
  EXPECT_EQ(scalar("SELECT status || '|' || coalesce(review_reason, '<null>') FROM appeals WHERE id = '" + id + "'"),
            "overturned|<null>");

  // An empty reason is stored as the empty text.
  auto other = appeal_id(target, action_against(target));
  auto empty = review(other, R"({"status":"modified","reason":""})");
  ASSERT_EQ(empty.status, 200);
  EXPECT_EQ(json(empty).at("reviewer_reason"), "");
  // The ->> operator gives empty text for "" but SQL NULL for a JSON null, so this tells an empty
  // reason from an absent one.
  EXPECT_EQ(scalar("SELECT metadata->>'reason' FROM audit_log WHERE target_id = '" + other + "'"), "");
}

}  // namespace
