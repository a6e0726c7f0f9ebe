// Seasonal eggs: the element catalogue, the schedule's rules, the update,
// and the public feed's inclusive window.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "domains/seasonal/records.hpp"
#include "domains/seasonal/seasonal_routes.hpp"
#include "domains/seasonal/sql.hpp"
#include "openapi/document.hpp"
#include "pg/typed.hpp"
#include "support/app/harness.hpp"

using namespace davrel;
using davrel::test::AppHarness;
using davrel::test::TestUser;

namespace {

// Runs the seasonal routes against one application and database shared by the whole suite. Before
// each test a new administrator is created and the eggs are deleted, so tests may count eggs
// without filtering. The element catalogue is not reset: elements registered by one test stay
// visible to those that run after it. Requests made through call carry the administrator's token,
// while those made directly on the harness go without one to reach the public feed. Eggs are
// created through the route when its rules matter and by SQL when the test needs dates relative to
// the database clock.
class Seasonal : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    harness_ = std::make_unique<AppHarness>([](const app::Groups& g) { seasonal::register_routes(g); });
  }
  // Releases the harness when the suite ends instead of leaving it to the destruction of static
  // objects at program exit.
  static void TearDownTestSuite() { harness_.reset(); }
  void SetUp() override {
    // The users of earlier tests remain in the shared database, so the counter keeps each name
    // unique.
    static int n = 0;
    admin = h().create_user("seadm" + std::to_string(++n), true);
    h().db().exec("DELETE FROM seasonal_eggs");
  }
  AppHarness& h() { return *harness_; }

  // An empty string means a request without a body, so this helper cannot send an empty JSON body;
  // use "{}" for an update without fields.
  http::Response call(const std::string& method, const std::string& target, const std::string& body = "") {
    if (body.empty()) return h().call(method, target, h().bearer(admin));
    return h().call_json(method, target, body, h().bearer(admin));
  }
  // The seeded primary element of a theme.
  std::string element(const std::string& theme) {
    // Ordering by id makes the choice repeatable when a theme has several primary elements. The
    // elements that the catalogue test adds are of type micro and so never match.
    return h().db().scalar("SELECT id FROM seasonal_elements WHERE theme = '" + theme +
                           "' AND layer_type = 'primary' ORDER BY id LIMIT 1");
  }
  // extra is placed just before the closing brace and must bring its own leading comma, as in
  // ,"opacity":5. Nothing is escaped, so the arguments must be valid inside a JSON string.
  static std::string egg_body(const std::string& theme, const std::string& element, const std::string& start,
                              const std::string& end, const std::string& extra = "") {
    return R"({"theme":")" + theme + R"(","element_id":")" + element +
           R"(","layer":"primary","position":"drift-right","opacity":0.12,"enabled":true,"start_date":")" + start +
           R"(","end_date":")" + end + "\"" + extra + "}";
  }
  std::string create_egg(const std::string& body) {
    auto r = call("POST", "/api/v1/admin/seasonal", body);
    // An ASSERT macro cannot be used in a function that returns a value. The failure is recorded
    // here and an empty id returned, which avoids parsing an error reply as an egg.
    EXPECT_EQ(r.status, 201) << r.body;
    if (r.status != 201) return {};
    return std::string(boost::json::parse(r.body).at("id").as_string());
  }

  static inline std::unique_ptr<AppHarness> harness_;
  TestUser admin;
};

TEST_F(Seasonal, CatalogueListsTheSeedAndRegistersNewKeys) {
  auto list = call("GET", "/api/v1/admin/seasonal/elements");
  ASSERT_EQ(list.status, 200) << list.body;
  auto doc = boost::json::parse(list.body);
  std::vector<std::string> themes;
  for (const auto& e : doc.as_array()) themes.emplace_back(e.at("theme").as_string());
  // Two elements for each of four themes, grouped by theme. The comparison is exact, so a test
  // that registers elements before this one would break it.
  EXPECT_EQ(themes, (std::vector<std::string>{"cyberpunk", "cyberpunk", "liquidglass", "liquidglass", "neonminimal",
                                              "neonminimal", "spacestation", "spacestation"}));

  // The id keeps its spaces, the unknown member x is ignored, an empty description stays an empty
  // string, and the artist that was not sent is answered as null.
  auto r = call("POST", "/api/v1/admin/seasonal/elements",
                R"({"id":" lantern ","theme":"cyberpunk","name":"Lantern","description":"","layer_type":"micro","x":1})");
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.body,
            R"({"id":" lantern ","theme":"cyberpunk","name":"Lantern","description":"","layer_type":"micro","artist":null})");
  // The id alone decides the conflict; a different name does not avoid it.
  auto taken = call("POST", "/api/v1/admin/seasonal/elements",
                    R"({"id":" lantern ","theme":"cyberpunk","name":"Other","layer_type":"micro"})");
  EXPECT_EQ(taken.status, 409);
  EXPECT_EQ(taken.body, R"({"error":"Element ' lantern ' already exists"})");
  // Without the spaces this is a different key, so it does not collide with the one registered
  // above.
  EXPECT_EQ(call("POST", "/api/v1/admin/seasonal/elements",
                 R"({"id":"lantern","theme":"cyberpunk","name":"Plain","layer_type":"micro"})")
                .status,
            201);

  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  // The first two cases leave several fields blank at once to fix the order of the checks: id,
  // then name, then theme. A theme in the wrong case or an empty layer_type passes those checks
  // and fails in the database, hence 500, while a missing layer_type is refused with 422 when the
  // request is read.
  for (const auto& c : std::vector<Case>{
           {R"({"id":" ","theme":" ","name":" ","layer_type":"micro"})", 400, "id is required"},
           {R"({"id":"k1","theme":" ","name":"\t","layer_type":"micro"})", 400, "name is required"},
           {R"({"id":"k1","theme":"","name":"n","layer_type":"micro"})", 400, "theme is required"},
           {R"({"id":"k1","theme":"Cyberpunk","name":"n","layer_type":"micro"})", 500, "Internal server error"},
           {R"({"id":"k1","theme":"cyberpunk","name":"n","layer_type":""})", 500, "Internal server error"},
           {R"({"id":"k1","theme":"cyberpunk","name":"n"})", 422, ""},
           {R"({"id":"k1","theme":"cyberpunk","name":"n","layer_type":"micro","description":")" + std::string(4001, 'd') +
                "\"}",
            400, "description must be at most 4000 characters"},
       }) {
    auto resp = call("POST", "/api/v1/admin/seasonal/elements", c.body);
    EXPECT_EQ(resp.status, c.status) << c.body;
    // Cases with an empty error are checked by status alone.
    if (!c.error.empty()) EXPECT_EQ(boost::json::parse(resp.body).at("error").as_string(), c.error) << c.body;
  }
  // All the cases that got past the id check share the key k1, so a single count shows that none
  // of them stored a row.
  EXPECT_EQ(h().db().scalar("SELECT count(*) FROM seasonal_elements WHERE id = 'k1'"), "0");
  // Exactly 4000 characters are accepted, one fewer than the refused case, which places the limit
  // precisely.
  EXPECT_EQ(call("POST", "/api/v1/admin/seasonal/elements",
                 R"({"id":"k2","theme":"cyberpunk","name":"n","layer_type":"micro","description":")" +
                     std::string(4000, 'd') + "\"}")
                .status,
            201);
}

TEST_F(Seasonal, ScheduleRulesAndOrder) {
  const auto el = element("cyberpunk");
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  // The first case breaks three rules together, and the theme is reported first. Equal start and
  // end are refused here by the route, although the table itself accepts them, as the window test
  // shows by inserting such a row. A theme with a leading space is not trimmed, so it fails in the
  // database.
  for (const auto& c : std::vector<Case>{
           {egg_body(" ", "", "2030-01-02T00:00:00Z", "2030-01-01T00:00:00Z"), 400, "theme is required"},
           {egg_body("cyberpunk", " ", "2030-01-01T00:00:00Z", "2030-01-02T00:00:00Z"), 400, "element_id is required"},
           {egg_body("cyberpunk", el, "2030-01-01T00:00:00Z", "2030-01-01T00:00:00Z"), 400,
            "end_date must be after start_date"},
           {egg_body(" cyberpunk", el, "2030-01-01T00:00:00Z", "2030-01-02T00:00:00Z"), 500, "Internal server error"},
           {egg_body("cyberpunk", "no-such-element", "2030-01-01T00:00:00Z", "2030-01-02T00:00:00Z"), 500,
            "Internal server error"},
           {R"({"theme":"cyberpunk","element_id":"x","layer":"primary","position":"p","opacity":1,"enabled":true,)"
            R"("start_date":"2030-01-01T00:00:00Z"})",
            422, ""},
       }) {
    auto r = call("POST", "/api/v1/admin/seasonal", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    if (!c.error.empty()) EXPECT_EQ(boost::json::parse(r.body).at("error").as_string(), c.error) << c.body;
  }
  EXPECT_EQ(h().db().scalar("SELECT count(*) FROM seasonal_eggs"), "0");

  // 12:00 at +02:00 is 10:00 UTC, before an end of 11:00 UTC.
  auto r = call("POST", "/api/v1/admin/seasonal", egg_body("cyberpunk", el, "2030-05-01T12:00:00+02:00",
                                                             "2030-05-01T11:00:00Z", R"(,"opacity":5)"));
  EXPECT_EQ(r.status, 422);  // opacity given twice
  // The same dates as in the refused request, without the repeated member. Comparing the date
  // texts would put 12:00 after 11:00 and refuse the egg, so success shows that instants are
  // compared.
  auto later = create_egg(egg_body("cyberpunk", el, "2030-05-01T12:00:00+02:00", "2030-05-01T11:00:00Z"));
  // Created second but listed first below, so the list does not follow the order of creation. A
  // window of one second is enough to satisfy the rule.
  auto earlier = create_egg(egg_body("spacestation", element("spacestation"), "2001-01-01T00:00:00Z",
                                     "2001-01-01T00:00:01Z"));
  auto list = call("GET", "/api/v1/admin/seasonal");
  ASSERT_EQ(list.status, 200);
  auto doc = boost::json::parse(list.body);
  // A reference into doc, which therefore has to stay alive while the entries are checked.
  const auto& eggs = doc.as_array();
  ASSERT_EQ(eggs.size(), 2u);
  EXPECT_EQ(eggs[0].at("id").as_string(), earlier);
  EXPECT_EQ(eggs[1].at("id").as_string(), later);
  // The offset is not preserved: 12:00 at +02:00 is answered as the same instant in UTC.
  EXPECT_EQ(eggs[1].at("start_date").as_string(), "2030-05-01T10:00:00Z");
  // Searched in the raw text, because surplus digits after 0.12 could go unnoticed once the number
  // is parsed.
  EXPECT_NE(list.body.find(R"("opacity":0.12,)"), std::string::npos) << list.body;  // shortest form

  auto del = call("DELETE", "/api/v1/admin/seasonal/" + later);
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(del.body, R"({"message":"Seasonal egg deleted"})");
  // A well-formed id that no longer exists gives 404, while the malformed one at the end of this
  // test gives 400.
  auto again = call("DELETE", "/api/v1/admin/seasonal/" + later);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, R"({"error":"Seasonal egg not found"})");
  EXPECT_EQ(call("DELETE", "/api/v1/admin/seasonal/abc").status, 400);
}

TEST_F(Seasonal, UpdateSetsOnlyTheGivenFields) {
  auto id = create_egg(egg_body("cyberpunk", element("cyberpunk"), "2030-01-01T00:00:00Z", "2030-02-01T00:00:00Z"));
  // Serves as the baseline: a null and an unknown member change nothing, yet the full row is
  // answered, so it can be compared with the row after the real update.
  auto before = call("PATCH", "/api/v1/admin/seasonal/" + id, R"({"theme":null,"unknown":1})");
  ASSERT_EQ(before.status, 200);
  auto r = call("PATCH", "/api/v1/admin/seasonal/" + id,
                R"({"enabled":false,"opacity":2,"end_date":"2029-01-01T00:00:00Z","position":"corner"})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto was = boost::json::parse(before.body).as_object();
  auto now = boost::json::parse(r.body).as_object();
  EXPECT_EQ(now.at("enabled"), false);
  // The request sends the integer 2. as_double throws unless the reply holds a floating-point
  // number, so the form of the answer is checked along with its value.
  EXPECT_EQ(now.at("opacity").as_double(), 2.0);
  EXPECT_EQ(now.at("end_date").as_string(), "2029-01-01T00:00:00Z");  // before the start: accepted
  EXPECT_EQ(now.at("position").as_string(), "corner");
  for (const char* same : {"id", "theme", "element_id", "layer", "start_date", "created_at"})
    EXPECT_EQ(now.at(same), was.at(same)) << same;

  // A value the table refuses changes nothing, not even the other members.
  EXPECT_EQ(call("PATCH", "/api/v1/admin/seasonal/" + id, R"({"position":"moved","layer":"Primary"})").status, 500);
  // No filter is needed, since this egg is the only row in the table. Reading "corner" shows that
  // the valid position in the refused request was not stored either.
  EXPECT_EQ(h().db().scalar("SELECT position FROM seasonal_eggs"), "corner");
  // Even an empty update has to find its egg, so an unused id gives 404 rather than an empty
  // success.
  auto missing = call("PATCH", "/api/v1/admin/seasonal/00000000-0000-0000-0000-000000000005", "{}");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"error":"Seasonal egg not found"})");
  EXPECT_EQ(call("PATCH", "/api/v1/admin/seasonal/" + id, R"({"opacity":"high"})").status, 422);
}

TEST_F(Seasonal, ActiveFeedHoldsEnabledEggsWithinTheirWindowBothEndsIncluded) {
  auto& db = h().db();
  // Sent without a token, which shows that the feed is public. With nothing to show it still
  // answers an object holding an empty array.
  EXPECT_EQ(h().call("GET", "/api/v1/seasonal/active").body, R"({"eggs":[]})");
  // start, end and created are SQL expressions, not quoted values. That lets a row use NOW() with
  // an interval, or NULL, which the create route has no way to express.
  auto insert = [&](const std::string& theme, const std::string& start, const std::string& end, bool enabled,
                    const std::string& created) {
    db.exec("INSERT INTO seasonal_eggs (theme, element_id, opacity, start_date, end_date, enabled, created_at) "
            "VALUES ('" + theme + "', '" + element(theme) + "', 0.12, " + start + ", " + end + ", " +
            (enabled ? "true" : "false") + ", " + created + ")");
  };
  insert("spacestation", "NOW() - INTERVAL '1 day'", "NOW() + INTERVAL '1 day'", true, "NOW()");
  // Inserted second but dated an hour earlier, and expected first in the feed, so the order is not
  // that of insertion.
  insert("cyberpunk", "NOW() - INTERVAL '1 day'", "NOW() + INTERVAL '1 day'", true, "NOW() - INTERVAL '1 hour'");
  insert("liquidglass", "NOW() + INTERVAL '1 hour'", "NOW() + INTERVAL '1 day'", true, "NOW()");   // not yet
  insert("liquidglass", "NOW() - INTERVAL '2 days'", "NOW() - INTERVAL '1 day'", true, "NOW()");  // over
  // A missing end does not mean an open-ended egg: the feed leaves such a row out.
  insert("neonminimal", "NOW() - INTERVAL '1 day'", "NULL", true, "NOW()");                       // no end
  insert("neonminimal", "NOW() - INTERVAL '1 day'", "NOW() + INTERVAL '1 day'", false, "NOW()");  // switched off
  auto r = h().call("GET", "/api/v1/seasonal/active");
  ASSERT_EQ(r.status, 200);
  // Of the six rows two remain. The insert names neither layer nor position, so the values here
  // are the table's defaults. The exact comparison also shows that ids and dates are not
  // published.
  EXPECT_EQ(r.body, R"({"eggs":[{"theme":"cyberpunk","element_id":")" + element("cyberpunk") +
                        R"(","layer":"primary","position":"drift-right","opacity":0.12},{"theme":"spacestation",)"
                        R"("element_id":")" +
                        element("spacestation") + R"(","layer":"primary","position":"drift-right","opacity":0.12}]})");

  // The harness is called without a token here, so the administrator's list must refuse the
  // request that the public feed accepts.
  EXPECT_EQ(h().call("GET", "/api/v1/admin/seasonal").status, 401);
}

// Both ends of the window count. Inside one transaction NOW() stands still,
// so an egg starting and ending at that instant shows whether the feed's
// statement includes the ends.
TEST_F(Seasonal, ActiveWindowIncludesItsEnds) {
  const auto el = element("cyberpunk");
  // The pool and the element id are passed as parameters, which keeps copies of them in the
  // coroutine's own frame across its suspensions. The inner lambda may capture by reference
  // because this coroutine is waiting for it.
  auto listed = h().run([](pg::Pool db, std::string el) -> boost::asio::awaitable<std::size_t> {
    // A value the query cannot plausibly give: if the insert or the query fails, n keeps it and
    // the expectation fails instead of passing by accident.
    std::size_t n = 99;
    (void)co_await db.transaction([&](pg::Connection& c) -> boost::asio::awaitable<Result<void, pg::Error>> {
      // Both calls of NOW() give the start of the transaction, so the window is a single instant.
      // enabled is left to its default.
      if (auto r = co_await c.execute("INSERT INTO seasonal_eggs (theme, element_id, start_date, end_date) "
                                      "VALUES ('cyberpunk', $1, NOW(), NOW())",
                                      el);
          !r)
        co_return unexpected(std::move(r).error());
      // Has to run on the same connection: the uncommitted row is invisible to others, and NOW()
      // repeats the inserted instant only inside this transaction.
      auto rows = co_await pg::fetch_all<seasonal::ActiveEgg>(c, seasonal::sql::kActiveEggs);
      if (!rows) co_return unexpected(std::move(rows).error());
      // Taken out through the captured reference, because the transaction is about to end with an
      // error and returns no count.
      n = rows->size();
      // Leave nothing behind.
      co_return unexpected(pg::Error::make(pg::Error::Kind::server, "roll back"));
    });
    co_return n;
  }(h().state().db, el));
  EXPECT_EQ(listed, 1u);
  // Confirms that returning an error rolled the insert back.
  EXPECT_EQ(h().db().scalar("SELECT count(*) FROM seasonal_eggs"), "0");
}

// Pins the method, pattern, handler and access group of each route. Moving an administrator route
// into the public group would change its first word and fail here, and the order of registration
// is part of the comparison.
TEST_F(Seasonal, RouteTable) {
  auto routes = test::module_routes(h().state(), "seasonal", &seasonal::register_routes);
  std::vector<std::string> table;
  for (const auto& r : routes) table.push_back(r.group + " " + r.method + " " + r.pattern + " " + r.handler);
  EXPECT_EQ(table, (std::vector<std::string>{
                       "administrator GET /api/v1/admin/seasonal list_eggs",
                       "administrator POST /api/v1/admin/seasonal create_egg",
                       "administrator PATCH /api/v1/admin/seasonal/{id} update_egg",
                       "administrator DELETE /api/v1/admin/seasonal/{id} delete_egg",
                       "administrator GET /api/v1/admin/seasonal/elements list_elements",
                       "administrator POST /api/v1/admin/seasonal/elements create_element",
                       "public GET /api/v1/seasonal/active get_active_eggs",
                   }));
  // The API document is built from the same routes, and each gap found is reported as its own
  // failure, so one run shows all of them.
  auto doc = openapi::build_document(routes);
  for (const auto& p : openapi::check_complete(routes, doc)) ADD_FAILURE() << p;
}

}  // namespace
