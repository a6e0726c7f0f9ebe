// The badge routes through the whole frame.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "domains/badges/badges_routes.hpp"
#include "domains/badges/records.hpp"
#include "domains/badges/sql.hpp"
#include "domains/access/permissions.hpp"
#include "json/json.hpp"
#include "pg/typed.hpp"
#include "support/app/fixtures.hpp"

using namespace davrel;
using davrel::test::AppHarness;
using davrel::test::TestUser;

namespace {

// Sends badge requests to an application that has only the badge routes registered, and checks the
// replies and the stored rows. One harness serves the whole suite: it is built before the first
// test and released after the last, and h() reaches it in between. Tests usually make users and a
// vantle, give permissions, create a badge through badge() and pass its id to award(). Platform
// badges and dated awards are inserted by SQL, where a test needs a type or a time of its own
// choosing.
class BadgesTest : public test::RouteFixture {
 protected:
  static void SetUpTestSuite() {
    harness_ = std::make_unique<AppHarness>([](const app::Groups& g) { badges::register_routes(g); });
  }
  static void TearDownTestSuite() { harness_.reset(); }
  // This is how the base fixture reaches the suite's harness. It dereferences the pointer without
  // a test, so it may be used only between SetUpTestSuite and TearDownTestSuite.
  AppHarness& h() override { return *harness_; }

  std::string sql(const std::string& q) { return h().db().scalar(q); }

  // A vantle owned by `owner` with the given members (the owner included).
  std::string vantle(const TestUser& owner, const std::vector<TestUser>& members = {}) {
    // The base class name is needed: this function hides the inherited one of the same name, and
    // an unqualified call would look only at this signature.
    return RouteFixture::vantle(owner, {.members = members}).id;
  }
  std::string slug_of(const std::string& vantle_id) {
    return h().db().scalar("SELECT slug FROM vantles WHERE id = $1", {vantle_id});
  }
  http::Response create(const TestUser& u, boost::json::object body) {
    return h().call_json("POST", "/api/v1/badges", boost::json::serialize(body), h().bearer(u));
  }
  // Reports a wrong status with EXPECT, because ASSERT cannot be used in a function that returns a
  // value. A reply without an id then makes at() throw, which ends the test.
  std::string badge(const TestUser& owner, const std::string& vantle_id, const std::string& name = "Star") {
    auto r = create(owner, {{"name", name}, {"vantle_id", vantle_id}});
    EXPECT_EQ(r.status, 201) << r.body;
    return std::string(boost::json::parse(r.body).at("id").as_string());
  }
  // POST awards and DELETE revokes on the same path. The target goes into the path, while `by` is
  // the caller whose token is sent.
  http::Response award(const std::string& b, const TestUser& target, const TestUser& by, const char* method = "POST") {
    return h().call(method, "/api/v1/badges/" + b + "/award/" + target.id.to_string(), h().bearer(by));
  }
  // Throws when the body is not JSON or has no "error", so the tests compare the status first.
  static std::string error_of(const http::Response& r) {
    return std::string(boost::json::parse(r.body).at("error").as_string());
  }

 private:
  static inline std::unique_ptr<AppHarness> harness_;
};

}  // namespace

TEST_F(BadgesTest, OwnersCreateCustomBadges) {
  auto owner = user("own");
  auto admin = user("adm");
  auto v = vantle(owner, {admin});
  // Even the administrator permission does not let a member create badges; the case table below
  // expects 403 for this user.
  grant(v, admin, access::permissions::ADMINISTRATOR);

  // The name is trimmed on both sides, and the ideographic space U+3000 counts as white space.
  // What remains is 64 letters, exactly the limit, while the untrimmed text has 70 bytes and would
  // be refused.
  auto r = create(owner, {{"name", "\xE3\x80\x80 " + std::string(64, 'a') + " \t"}, {"vantle_id", v}, {"description", ""}});
  ASSERT_EQ(r.status, 201) << r.body;
  auto b = boost::json::parse(r.body).as_object();
  std::vector<std::string> keys;
  for (const auto& kv : b) keys.emplace_back(kv.key());
  // Parsed objects keep the order of their members, so this fixes the order of the reply's fields
  // as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "description", "icon", "color", "badge_type", "vantle_id",
                                            "created_at"}));
  EXPECT_EQ(b.at("name").as_string(), std::string(64, 'a'));
  // An empty description is kept as an empty string, whereas the icon, which was not sent, comes
  // back as null.
  EXPECT_EQ(b.at("description").as_string(), "");
  EXPECT_TRUE(b.at("icon").is_null());
  EXPECT_EQ(b.at("badge_type").as_string(), "custom");
  EXPECT_EQ(b.at("vantle_id").as_string(), v);

  const std::string nowhere = "00000000-0000-4000-8000-000000000000";
  // Shows that the limit counts bytes: 22 characters of 3 bytes each make 66, over 64, although
  // the text is far shorter in characters.
  std::string three_byte;
  for (int i = 0; i < 22; ++i) three_byte += "\xE2\x98\x85";
  struct Case {
    TestUser who;
    boost::json::object body;
    int status;
    std::string error;
  };
  // Some cases break two rules to fix the order of the checks. An empty name with an unknown
  // vantle gets 400, so the name is checked before the vantle is looked up; with a good name the
  // same vantle gives 404.
  const std::vector<Case> cases = {
      {owner, {{"name", std::string(65, 'a')}, {"vantle_id", v}}, 400, "Badge name must be 1-64 characters"},
      {owner, {{"name", " \t\n"}, {"vantle_id", v}}, 400, "Badge name must be 1-64 characters"},
      {owner, {{"name", three_byte}, {"vantle_id", v}}, 400, "Badge name must be 1-64 characters"},
      {owner, {{"name", ""}, {"vantle_id", nowhere}}, 400, "Badge name must be 1-64 characters"},
      {owner, {{"name", "x"}, {"vantle_id", nowhere}}, 404, "Vantle not found"},
      {admin, {{"name", "x"}, {"vantle_id", v}}, 403, "Only the vantle owner can create badges"},
      {owner, {{"name", "x"}, {"vantle_id", v}, {"description", std::string(4001, 'd')}}, 400,
       "Badge description must be at most 4000 characters"},
      {owner, {{"name", "x"}, {"vantle_id", v}, {"icon", std::string(33, 'i')}}, 500, "Internal server error"},
      {owner, {{"name", "x"}, {"vantle_id", v}, {"color", "#1234567"}}, 500, "Internal server error"},
  };
  for (const auto& c : cases) {
    auto res = create(c.who, c.body);
    EXPECT_EQ(res.status, c.status) << boost::json::serialize(c.body);
    if (res.status == c.status) EXPECT_EQ(error_of(res), c.error) << boost::json::serialize(c.body);
  }
  // Only the first badge is there, so none of the refused cases left a row.
  EXPECT_EQ(sql("SELECT count(*) FROM badges WHERE vantle_id = '" + v + "'"), "1");
  EXPECT_EQ(create(owner, {{"name", "dup"}, {"vantle_id", v}, {"color", "red"}}).status, 201);
  // Names need not be unique within a vantle: the second "dup" is accepted like the first.
  EXPECT_EQ(create(owner, {{"name", "dup"}, {"vantle_id", v}}).status, 201);
  EXPECT_EQ(create(owner, {{"name", "long"}, {"vantle_id", v}, {"description", std::string(4000, 'd')}}).status, 201);
  // A missing name is refused with 422, unlike a blank one, which gets 400 and the message about
  // its length.
  EXPECT_EQ(create(owner, {{"vantle_id", v}}).status, 422);
}

TEST_F(BadgesTest, AwardingAndRevokingNeedManageRolesInTheBadgesVantle) {
  auto owner = user("own");
  auto mod = user("mod");
  auto admin = user("adm");
  auto plain = user("plain");
  auto outsider = user("out");
  auto v = vantle(owner, {mod, admin, plain});
  grant(v, mod, access::permissions::MANAGE_ROLES);
  grant(v, admin, access::permissions::ADMINISTRATOR);
  // Holding some permission is not enough: KICK_MEMBERS leaves this member refused, while
  // MANAGE_ROLES and ADMINISTRATOR each suffice below.
  grant(v, plain, access::permissions::KICK_MEMBERS);
  auto b = badge(owner, v);
  auto platform = sql("INSERT INTO badges (name, badge_type) VALUES ('Early', 'milestone') RETURNING id");
  const std::string nowhere = "00000000-0000-4000-8000-000000000000";

  struct Case {
    std::string badge;
    TestUser target, by;
    int status;
    std::string error;
  };
  // The unknown badge is requested by an outsider and still gives 404, so the badge is looked up
  // before permissions are checked. The platform badge is refused even to the owner of a vantle.
  const std::vector<Case> cases = {
      {nowhere, plain, outsider, 404, "Badge not found"},
      {platform, plain, owner, 400, "Cannot award platform badges manually"},
      {b, plain, plain, 403, "Requires MANAGE_ROLES permission"},
      {b, plain, outsider, 403, "Requires MANAGE_ROLES permission"},
      {b, outsider, mod, 404, "User is not a member of this vantle"},
  };
  for (const auto& c : cases) {
    for (const char* method : {"POST", "DELETE"}) {
      auto r = award(c.badge, c.target, c.by, method);
      // Revocation runs the award's checks except the membership test.
      bool membership_case = c.error == "User is not a member of this vantle";
      // Reads as: for DELETE in the membership case expect 204, otherwise the status of the table.
      // A badge can thus be revoked from someone who is not a member.
      int want = std::string(method) == "DELETE" && membership_case ? 204 : c.status;
      EXPECT_EQ(r.status, want) << method << " " << c.error;
      // A 204 reply has no body to parse, and a wrong status has already been reported above.
      if (r.status != 204 && r.status == want) EXPECT_EQ(error_of(r), c.error) << method;
    }
  }
  EXPECT_EQ(sql("SELECT count(*) FROM user_badges"), "0");

  EXPECT_EQ(award(b, plain, mod).status, 204);
  // Time and awarder are joined into one value. The second award comes from the owner instead of
  // the moderator, so overwriting the row would change this string even if the time stayed equal.
  auto first = sql("SELECT awarded_at::text || awarded_by FROM user_badges WHERE user_id = '" + plain.id.to_string() + "'");
  EXPECT_EQ(award(b, plain, owner).status, 204);  // again: unchanged
  EXPECT_EQ(sql("SELECT awarded_at::text || awarded_by FROM user_badges WHERE user_id = '" + plain.id.to_string() + "'"),
            first);
  EXPECT_EQ(award(b, owner, admin).status, 204);

  // Holding a badge gives no right to give it up: without the permission, the holder's own
  // revocation is refused.
  EXPECT_EQ(award(b, plain, plain, "DELETE").status, 403);
  EXPECT_EQ(award(b, plain, admin, "DELETE").status, 204);
  EXPECT_EQ(award(b, plain, admin, "DELETE").status, 204);  // nothing left: still 204
  // The remaining row is the owner's award, so the revocations touched only their target.
  EXPECT_EQ(sql("SELECT count(*) FROM user_badges WHERE badge_id = '" + b + "'"), "1");
  EXPECT_EQ(h().call("POST", "/api/v1/badges/" + b + "/award/nope", h().bearer(owner)).status, 400);
}

TEST_F(BadgesTest, ListsAUsersAndAVantlesBadges) {
  auto owner = user("own");
  auto member = user("mem");
  auto v = vantle(owner, {member});
  auto older = badge(owner, v, "Older");
  auto newer = badge(owner, v, "Newer");
  auto platform = sql("INSERT INTO badges (name, badge_type) VALUES ('Hidden', 'hidden') RETURNING id");
  // Explicit times fix the expected order: the platform badge now, Newer a day ago, Older two days
  // ago. Awards made through the route would lie too close together to show it.
  h().db().exec("INSERT INTO user_badges (user_id, badge_id, awarded_at) VALUES ('" + member.id.to_string() + "', '" +
                older + "', NOW() - interval '2 days'), ('" + member.id.to_string() + "', '" + newer +
                "', NOW() - interval '1 day'), ('" + member.id.to_string() + "', '" + platform + "', NOW())");

  // Sent without a token: a user's badges are public, while the vantle's list further down answers
  // 401 to the same kind of call.
  auto r = h().call("GET", "/api/v1/users/" + member.username + "/badges");
  ASSERT_EQ(r.status, 200) << r.body;
  auto list = boost::json::parse(r.body).as_array();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].at("name").as_string(), "Hidden");
  EXPECT_TRUE(list[0].at("vantle_id").is_null());
  EXPECT_EQ(list[1].at("name").as_string(), "Newer");
  std::vector<std::string> keys;
  for (const auto& kv : list[1].as_object()) keys.emplace_back(kv.key());
  // Same fields as in the creation reply, except that the last is the time of the award and not of
  // the badge's creation.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "description", "icon", "color", "badge_type", "vantle_id",
                                            "awarded_at"}));
  EXPECT_EQ(h().call("GET", "/api/v1/users/" + owner.username + "/badges").body, "[]");
  std::string upper = member.username;
  // The lookup is case-sensitive: raising the first letter of an existing username is enough to
  // get 404.
  upper[0] = static_cast<char>(std::toupper(upper[0]));
  auto missing = h().call("GET", "/api/v1/users/" + upper + "/badges");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(error_of(missing), "User not found");

  // Any signed-in caller lists a vantle's badges, oldest first, also of a
  // private vantle.
  h().db().exec("UPDATE vantles SET is_public = false WHERE id = '" + v + "'");
  auto stranger = user("str");
  auto vr = h().call("GET", "/api/v1/badges/vantle/" + slug_of(v), h().bearer(stranger));
  ASSERT_EQ(vr.status, 200) << vr.body;
  auto vl = boost::json::parse(vr.body).as_array();
  // The platform badge belongs to no vantle, so it is missing here although the member holds it.
  ASSERT_EQ(vl.size(), 2u);
  EXPECT_EQ(vl[0].at("name").as_string(), "Older");
  EXPECT_EQ(vl[1].at("name").as_string(), "Newer");
  auto nov = h().call("GET", "/api/v1/badges/vantle/no-such-vantle", h().bearer(stranger));
  EXPECT_EQ(nov.status, 404);
  EXPECT_EQ(error_of(nov), "Vantle not found");
  EXPECT_EQ(h().call("GET", "/api/v1/badges/vantle/" + slug_of(v)).status, 401);
}

// A user's badges far past one piece of the answer (64 KiB), with texts
// that need escapes, come whole: the bytes of the same rows read at once
// and written out whole, newest award first.
TEST_F(BadgesTest, ALongListOfAUsersBadgesComesWholeAndInOrder) {
  auto holder = user("many");
  // Each description repeats a quote, a backslash, a newline, a control character and an accented
  // letter 150 times. That is at least 1,200 bytes before escaping, so 400 rows pass 480,000
  // bytes, well over the 262,144 checked below. The number in the name sets the age of the award:
  // b17 is 17 seconds old, which makes b1 the newest.
  h().db().exec(
      "WITH b AS (INSERT INTO badges (name, description, badge_type) "
      "SELECT 'b' || i, repeat('\"' || chr(92) || chr(10) || chr(1) || '\u00e9 ' || i, 150), 'milestone' "
      "FROM generate_series(1, 400) i RETURNING id, name) "
      "INSERT INTO user_badges (user_id, badge_id, awarded_at) "
      "SELECT $1, id, NOW() - substr(name, 2)::int * interval '1 second' FROM b",
      {holder.id.to_string()});

  auto r = h().call("GET", "/api/v1/users/" + holder.username + "/badges");
  ASSERT_EQ(r.status, 200);
  EXPECT_GE(h().streamed_pieces(), 4u);  // written as the rows came, not whole
  // Reads all rows in one go and encodes them one by one, which gives a reference that does not
  // depend on how the route cuts its answer into pieces.
  auto rows = h().run(pg::fetch_all<badges::UserBadgeResponse>(h().state().db, badges::sql::kUserBadges, holder.id));
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->size(), 400u);
  std::string whole = "[";
  // The comma is left out only for the first element, when the string still holds just the opening
  // bracket.
  for (const auto& b : *rows) whole += (whole.size() > 1 ? "," : "") + json::encode(b);
  whole += ']';
  EXPECT_GT(r.body.size(), 4u * 64 * 1024);
  EXPECT_EQ(r.body, whole);
  auto list = boost::json::parse(r.body).as_array();
  ASSERT_EQ(list.size(), 400u);
  // The comparison above would also pass if both sides shared a wrong order, so the ends are
  // checked against the award times.
  EXPECT_EQ(list.front().at("name").as_string(), "b1");
  EXPECT_EQ(list.back().at("name").as_string(), "b400");
}
