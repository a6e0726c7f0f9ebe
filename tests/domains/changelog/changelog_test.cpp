// The changelog: publication by time, creation rules and its audit row,
// the field-by-field update, the deletion, and both list mounts.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "domains/changelog/changelog_routes.hpp"
#include "openapi/document.hpp"
#include "support/app/harness.hpp"

using namespace davrel;
using davrel::test::AppHarness;
using davrel::test::TestUser;

namespace {

// Checks the changelog through its administrator routes and its public list, with one application
// shared by the suite. Every test begins with a new administrator and empty changelog and audit
// tables, which is why many queries below count or read rows without a WHERE clause. The helpers
// create, create_id and patch send JSON as that administrator, and public_titles reads the result
// as an anonymous visitor sees it.
class Changelog : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    harness_ = std::make_unique<AppHarness>([](const app::Groups& g) { changelog::register_routes(g); });
  }
  static void TearDownTestSuite() { harness_.reset(); }
  void SetUp() override {
    // The harness and its users outlive a single test, so the counter gives each test an
    // administrator with a name of its own.
    static int n = 0;
    admin = h().create_user("cladm" + std::to_string(++n), true);
    // Needed before each test: totals such as "no audit rows" or "one entry left" would otherwise
    // include what earlier tests wrote.
    h().db().exec("DELETE FROM changelog; DELETE FROM audit_log");
  }
  AppHarness& h() { return *harness_; }

  http::Response create(const std::string& body) {
    return h().call_json("POST", "/api/v1/admin/changelog", body, h().bearer(admin));
  }
  // The new entry's id.
  std::string create_id(const std::string& body) {
    auto r = create(body);
    EXPECT_EQ(r.status, 201) << r.body;
    // ASSERT cannot be used in a function that returns a value, so a failed creation is recorded
    // and an empty id returned. Callers carry on with that empty id.
    if (r.status != 201) return {};
    return std::string(boost::json::parse(r.body).at("id").as_string());
  }
  // Keeps the titles in the order received, so comparing the result checks the sorting as well as
  // the content.
  std::vector<std::string> public_titles() {
    auto r = h().call("GET", "/api/v1/changelog");
    EXPECT_EQ(r.status, 200);
    auto doc = boost::json::parse(r.body);
    std::vector<std::string> out;
    for (const auto& e : doc.as_array()) out.emplace_back(e.at("title").as_string());
    return out;
  }
  http::Response patch(const std::string& id, const std::string& body) {
    return h().call_json("PATCH", "/api/v1/admin/changelog/" + id, body, h().bearer(admin));
  }

  static inline std::unique_ptr<AppHarness> harness_;
  TestUser admin;
};

TEST_F(Changelog, ScheduledEntriesStayOutOfBothListsUntilTheirTime) {
  EXPECT_EQ(h().call("GET", "/api/v1/changelog").body, "[]");
  create_id(R"({"title":"old","description":"d","published_at":"2020-01-01T00:00:00Z"})");
  // Without published_at the entry is published at once, and a null image_url is accepted like a
  // missing one.
  create_id(R"({"title":"now","description":"","image_url":null})");
  auto future = create(R"({"title":"later","description":"d","published_at":"2199-01-01T10:00:00+02:00"})");
  ASSERT_EQ(future.status, 201);
  // Times are answered in UTC: 10:00 at +02:00 becomes 08:00Z.
  EXPECT_EQ(boost::json::parse(future.body).at("published_at").as_string(), "2199-01-01T08:00:00Z");
  EXPECT_EQ(public_titles(), (std::vector<std::string>{"now", "old"}));
  auto admin_list = h().call("GET", "/api/v1/admin/changelog", h().bearer(admin));
  EXPECT_EQ(admin_list.status, 200);
  // The two bodies are equal byte for byte, so administrators do not see the scheduled entry in
  // their list either.
  EXPECT_EQ(admin_list.body, h().call("GET", "/api/v1/changelog").body);
  EXPECT_EQ(h().call("GET", "/api/v1/admin/changelog").status, 401);

  // Moving the time into the past publishes it.
  auto id = std::string(boost::json::parse(future.body).at("id").as_string());
  ASSERT_EQ(patch(id, R"({"published_at":"2021-06-01T00:00:00Z"})").status, 200);
  // Entries are sorted by publication time and not by creation: the new 2021 date puts "later"
  // between the present one and the one from 2020.
  EXPECT_EQ(public_titles(), (std::vector<std::string>{"now", "later", "old"}));
}

TEST_F(Changelog, TheListHoldsTheFiftyLatest) {
  // Entry e1 is one minute old and e51 is 51 minutes old. With a limit of 50 only the oldest, e51,
  // drops out.
  h().db().exec("INSERT INTO changelog (title, description, published_at, created_by) SELECT 'e' || i, 'd', "
                "NOW() - i * INTERVAL '1 minute', '" + admin.id.to_string() + "' FROM generate_series(1, 51) i");
  auto titles = public_titles();
  ASSERT_EQ(titles.size(), 50u);
  EXPECT_EQ(titles.front(), "e1");
  EXPECT_EQ(titles.back(), "e50");
}

TEST_F(Changelog, CreationChecksTheTitleAndAuditsIt) {
  // A title of white space alone counts as missing in meaning and gets 400, while a body without
  // the field gets 422 in the next request but one.
  auto blank = create(R"({"title":" \t ","description":"d"})");
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.body, R"({"error":"title is required"})");
  EXPECT_EQ(create(R"({"description":"d"})").status, 422);
  EXPECT_EQ(create(R"({"title":")" + std::string(201, 'x') + R"(","description":"d"})").status, 500);
  // None of the refused creations left an entry or an audit row.
  EXPECT_EQ(h().db().scalar("SELECT count(*) FROM changelog"), "0");
  EXPECT_EQ(h().db().scalar("SELECT count(*) FROM audit_log"), "0");

  auto r = create(R"({"title":" Spaced ","description":"d","image_url":""})");
  ASSERT_EQ(r.status, 201) << r.body;
  auto entry = boost::json::parse(r.body).as_object();
  // Trimming serves only the blank check; the title is stored with its spaces, and the audit
  // metadata repeats it unchanged.
  EXPECT_EQ(entry.at("title").as_string(), " Spaced ");
  EXPECT_EQ(entry.at("image_url").as_string(), "");
  // Reads the audit row without a condition, which works because this is the only successful
  // creation so far. The target is the new entry's id under the type "config".
  EXPECT_EQ(h().db().scalar("SELECT actor_id::text || ' ' || action_type || ' ' || target_type || ' ' || "
                            "target_id::text || ' ' || metadata::text FROM audit_log"),
            admin.id.to_string() + " admin_create_changelog config " + std::string(entry.at("id").as_string()) +
                R"( {"title": " Spaced "})");
  // 200 characters is the longest title accepted; 201 was refused above.
  EXPECT_EQ(create(R"({"title":")" + std::string(200, 'x') + R"(","description":"d"})").status, 201);
}

TEST_F(Changelog, UpdateSetsOnlyTheGivenFields) {
  auto id = create_id(R"({"title":"t","description":"d","image_url":"http://img","published_at":"2020-01-01T00:00:00Z"})");
  // A null field is treated like one that was not sent, and an unknown field is ignored. The reply
  // holds the whole entry, so the comparison covers the untouched fields too.
  auto same = patch(id, R"({"title":null,"other":1})");
  ASSERT_EQ(same.status, 200);
  EXPECT_EQ(same.body, R"({"id":")" + id +
                           R"(","title":"t","description":"d","image_url":"http://img","published_at":"2020-01-01T00:00:00Z"})");
  // An empty string is a value, unlike null: it replaces the stored address.
  auto r = patch(id, R"({"description":"new","image_url":""})");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"id":")" + id + R"(","title":"t","description":"new","image_url":"","published_at":"2020-01-01T00:00:00Z"})");
  // The array form, in member order.
  ASSERT_EQ(patch(id, R"(["T2", null, null, "2020-01-01T02:00:00+02:00"])").status, 200);
  EXPECT_EQ(h().db().scalar("SELECT title || ' ' || to_char(published_at AT TIME ZONE 'UTC', 'HH24:MI') FROM changelog"),
            "T2 00:00");
  EXPECT_EQ(patch(id, R"({"title":")" + std::string(201, 'x') + R"(","description":"lost"})").status, 500);
  // The description sent along with the overlong title was not saved, so an update is stored as a
  // whole or not at all.
  EXPECT_EQ(h().db().scalar("SELECT description FROM changelog"), "new");
  // Updates write no audit row; creation is the only action recorded here.
  EXPECT_EQ(h().db().scalar("SELECT count(*) FROM audit_log WHERE action_type <> 'admin_create_changelog'"), "0");

  auto missing = patch("00000000-0000-0000-0000-000000000004", "{}");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"error":"Changelog entry not found"})");
  EXPECT_EQ(patch("abc", "{}").status, 400);
  // The id names no entry, yet the answer is 422 and not 404: the body's types are checked before
  // the entry is looked up.
  EXPECT_EQ(patch("00000000-0000-0000-0000-000000000004", R"({"title":5})").status, 422);
}

TEST_F(Changelog, LongDescriptionsAndImageAddressesAreRefusedBeforeAnyWrite) {
  auto id = create_id(R"({"title":"t","description":"d","image_url":"http://img"})");
  const std::string long_description(10001, 'd'), long_url = "http://img/" + std::string(2038, 'u');
  struct Case {
    std::string method, target, body, error;
  };
  // The PATCH cases also carry the valid title "lost", which would show up in the stored entry if
  // any part of a refused update were written.
  const std::vector<Case> cases = {
      {"POST", "/api/v1/admin/changelog", R"({"title":"t","description":")" + long_description + "\"}",
       "description must be at most 10000 characters"},
      {"POST", "/api/v1/admin/changelog", R"({"title":"t","description":"d","image_url":")" + long_url + "\"}",
       "image_url must be at most 2048 characters"},
      {"PATCH", "/api/v1/admin/changelog/" + id, R"({"title":"lost","description":")" + long_description + "\"}",
       "description must be at most 10000 characters"},
      {"PATCH", "/api/v1/admin/changelog/" + id, R"({"title":"lost","image_url":")" + long_url + "\"}",
       "image_url must be at most 2048 characters"},
  };
  for (const auto& c : cases) {
    auto r = h().call_json(c.method, c.target, c.body, h().bearer(admin));
    EXPECT_EQ(r.status, 400) << c.method << " " << c.error;
    EXPECT_EQ(r.body, boost::json::serialize(boost::json::object{{"error", c.error}})) << c.method;
  }
  // Count and contents are read in one query: one entry with its first values means that neither
  // the creations nor the updates got through.
  EXPECT_EQ(h().db().scalar("SELECT count(*) || ' ' || string_agg(title || ' ' || description || ' ' || image_url, ',') "
                            "FROM changelog"),
            "1 t d http://img");
  // The one audit row belongs to the entry created at the start of the test.
  EXPECT_EQ(h().db().scalar("SELECT count(*) FROM audit_log"), "1");

  // Cuts the address to exactly 2,048 characters, so this update shows that both limits are
  // inclusive.
  const std::string at_url = long_url.substr(0, 2048);
  ASSERT_EQ(patch(id, R"({"description":")" + std::string(10000, 'd') + R"(","image_url":")" + at_url + "\"}").status,
            200);
  EXPECT_EQ(h().db().scalar("SELECT length(description) || ' ' || length(image_url) FROM changelog"), "10000 2048");
}

TEST_F(Changelog, DeletionOnceThenNotFound) {
  auto id = create_id(R"({"title":"gone","description":"d"})");
  auto r = h().call("DELETE", "/api/v1/admin/changelog/" + id, h().bearer(admin));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"message":"Changelog entry deleted"})");
  auto again = h().call("DELETE", "/api/v1/admin/changelog/" + id, h().bearer(admin));
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, R"({"error":"Changelog entry not found"})");
  // The deletion leaves no audit row, just as an update does.
  EXPECT_EQ(h().db().scalar("SELECT count(*) FROM audit_log WHERE action_type <> 'admin_create_changelog'"), "0");
}

// The public list is mounted twice; only its public mount is described.
TEST_F(Changelog, RouteTable) {
  auto routes = test::module_routes(h().state(), "changelog", &changelog::register_routes);
  std::vector<std::string> table;
  for (const auto& r : routes) table.push_back(r.group + " " + r.method + " " + r.pattern + " " + r.handler);
  // Compares the complete table in order, so adding, moving or renaming a route, or changing its
  // group, requires a change here.
  EXPECT_EQ(table, (std::vector<std::string>{
                       "administrator GET /api/v1/admin/changelog list_changelog",
                       "administrator POST /api/v1/admin/changelog admin_create_changelog",
                       "administrator PATCH /api/v1/admin/changelog/{id} admin_update_changelog",
                       "administrator DELETE /api/v1/admin/changelog/{id} admin_delete_changelog",
                       "public GET /api/v1/changelog list_changelog",
                   }));
  auto doc = openapi::build_document(routes);
  // The exception list names the administrator's GET, which is allowed to be absent from the
  // document. Each problem found becomes a failure of its own, so one run reports them all.
  for (const auto& p : openapi::check_complete(routes, doc, {{"GET", "/api/v1/admin/changelog"}})) ADD_FAILURE() << p;
}

}  // namespace
