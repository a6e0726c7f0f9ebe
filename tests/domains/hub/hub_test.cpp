// The hub through the whole frame.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "domains/hub/hub_routes.hpp"
#include "openapi/schema.hpp"
#include "support/app/fixtures.hpp"

using namespace davrel;
using davrel::test::AppHarness;
using davrel::test::TestUser;

namespace {

// One harness serves the whole suite, so the tests keep apart by using different slugs and
// namespace names. A new test must pick names that no other test here claims.
class HubTest : public test::RouteFixture {
 protected:
  static void SetUpTestSuite() {
    harness_ = std::make_unique<AppHarness>([](const app::Groups& g) { hub::register_routes(g); });
  }
  // Destroys the harness when the suite ends instead of leaving it to static destruction at
  // program exit; h() must not be called after this.
  static void TearDownTestSuite() { harness_.reset(); }
  AppHarness& h() override { return *harness_; }
  std::string sql(const std::string& q) { return h().db().scalar(q); }
  void exec(const std::string& q) { h().db().exec(q); }

  // A vantle whose slug is claimed in the namespace; the owner is a member
  // only when listed.
  std::string vantle(const std::string& name, const std::string& slug, const TestUser& owner,
                     const std::vector<TestUser>& members, bool is_public = true) {
    // With owner_joins off, the expected member_count is just the size of `members`: {ann, bob}
    // gives 2, whoever the owner is.
    return RouteFixture::vantle(owner, {.slug = slug,
                                        .name = name,
                                        .is_public = is_public,
                                        .owner_joins = false,
                                        .claims_name = true,
                                        .members = members})
        .id;
  }
  // The name goes into the path unescaped and no headers are sent. Callers therefore
  // percent-encode it themselves, and every card here is read without credentials.
  http::Response get(const std::string& name) { return h().call("GET", "/api/v1/hub/" + name); }
  // Boost.JSON objects keep insertion order, so comparing this list checks the order of the keys
  // in the reply as well as their presence.
  static std::vector<std::string> keys(const boost::json::object& o) {
    std::vector<std::string> k;
    for (const auto& kv : o) k.emplace_back(kv.key());
    return k;
  }
  static std::string error_of(const http::Response& r) {
    return std::string(boost::json::parse(r.body).at("error").as_string());
  }

 private:
  static inline std::unique_ptr<AppHarness> harness_;
};

}  // namespace

TEST_F(HubTest, AUserNameGivesTheUserCard) {
  auto ann = user("hubann");
  auto bob = user("hubbob");
  // Zeta is made before Alpha, so a list in creation order would differ from the name order
  // expected below. Ann is in the first two only, which keeps Other off her card.
  vantle("Zeta", "hub-zeta", bob, {ann, bob});
  vantle("Alpha", "hub-alpha", bob, {ann, bob}, false);
  vantle("Other", "hub-other", bob, {bob});
  // Badge Bi was awarded i hours ago, so B0 is the newest. Of the seven, the card shows the five
  // latest, B0 to B4, and drops B5 and B6.
  for (int i = 0; i < 7; ++i)
    exec("WITH b AS (INSERT INTO badges (name, badge_type) VALUES ('B" + std::to_string(i) +
         "', 'milestone') RETURNING id) INSERT INTO user_badges (user_id, badge_id, awarded_at) SELECT '" +
         ann.id.to_string() + "', id, NOW() - interval '" + std::to_string(i) + " hours' FROM b");

  auto r = get(ann.username);
  ASSERT_EQ(r.status, 200) << r.body;
  auto card = boost::json::parse(r.body).as_object();
  EXPECT_EQ(keys(card), (std::vector<std::string>{"entity_type", "user", "badges", "vantles", "custom_links", "status"}));
  EXPECT_EQ(card.at("entity_type").as_string(), "user");
  EXPECT_EQ(keys(card.at("user").as_object()),
            (std::vector<std::string>{"id", "username", "display_name", "avatar_url", "bio"}));
  // An unset bio stays in the object as null; the key is not left out.
  EXPECT_TRUE(card.at("user").at("bio").is_null());
  auto badges = card.at("badges").as_array();
  ASSERT_EQ(badges.size(), 5u);
  EXPECT_EQ(badges[0].at("name").as_string(), "B0");
  EXPECT_EQ(badges[4].at("name").as_string(), "B4");
  EXPECT_EQ(keys(badges[0].as_object()), (std::vector<std::string>{"id", "name", "icon", "color"}));
  auto vantles = card.at("vantles").as_array();
  // Alpha is not public, yet it is listed beside Zeta: membership decides here, not visibility.
  ASSERT_EQ(vantles.size(), 2u);
  EXPECT_EQ(vantles[0].at("name").as_string(), "Alpha");
  EXPECT_EQ(vantles[0].at("member_count").as_int64(), 2);
  EXPECT_EQ(vantles[1].at("online_count").as_int64(), 0);
  // These are the values before the test inserts a settings row for ann: an empty array of links
  // and an offline status whose text and activity are null.
  EXPECT_EQ(card.at("custom_links"), boost::json::array{});
  EXPECT_EQ(boost::json::serialize(card.at("status")), R"({"state":"offline","text":null,"activity":null})");

  // Turning show_vantles off empties the list but keeps its key. The custom links come back as the
  // stored JSON, here an object where the default was an array, so clients cannot rely on one
  // type.
  exec("INSERT INTO user_social_settings (user_id, show_vantles, status_text, custom_links) VALUES ('" +
       ann.id.to_string() + "', false, 'busy day', '{\"a\":1}')");
  card = boost::json::parse(get(ann.username).body).as_object();
  EXPECT_EQ(card.at("vantles").as_array().size(), 0u);
  EXPECT_EQ(card.at("status").at("text").as_string(), "busy day");
  EXPECT_EQ(boost::json::serialize(card.at("custom_links")), R"({"a":1})");
}

TEST_F(HubTest, NamesAreLowerCasedWithFullUnicodeMapping) {
  auto emile = user("emile");
  // The stored name is already lower case, with é as the UTF-8 bytes C3 A9. Only the requested
  // name is varied below.
  exec("INSERT INTO namespace (name, entity_type, entity_id) VALUES ('\xC3\xA9mile-hub', 'user', '" +
       emile.id.to_string() + "')");
  // %C3%89 is É. Lowering ASCII letters alone would turn the second name into "É" plus "mile-hub",
  // which does not match the stored row.
  for (std::string name : {"%C3%A9mile-hub", "%C3%89MILE-HUB", "%C3%89mIlE-hUb"}) {
    auto r = get(name);
    EXPECT_EQ(r.status, 200) << name;
    // The body is parsed only after a 200, so one failing spelling does not throw and hide the
    // results of the others.
    if (r.status == 200) EXPECT_EQ(boost::json::parse(r.body).at("user").at("id").as_string(), emile.id.to_string());
  }
  // Two bytes go in and three come out, so lowering can lengthen a name and cannot be done byte by
  // byte in place.
  EXPECT_EQ(hub::lower_case("\xC4\xB0"), "i\xCC\x87");  // full mapping: İ → i + combining dot
  auto upper = emile.username;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_EQ(get(upper).status, 200);

  // Surrounding spaces count as part of the name and are not trimmed. A name of 70 characters gets
  // the same plain 404 as any unclaimed one.
  for (std::string name : {"%20" + emile.username, emile.username + "%20", std::string(70, 'x')}) {
    auto r = get(name);
    EXPECT_EQ(r.status, 404) << name;
    EXPECT_EQ(error_of(r), "Name not found") << name;
  }
}

TEST_F(HubTest, AVantleSlugGivesTheVantleCard) {
  auto owner = user("hubowner");
  auto m = user("hubm");
  // The vantle is private, and the card must still be served, with is_public false telling the
  // reader so.
  auto id = vantle("Secret", "hub-secret", owner, {owner, m}, false);
  auto r = get("HUB-SECRET");
  ASSERT_EQ(r.status, 200) << r.body;
  auto card = boost::json::parse(r.body).as_object();
  EXPECT_EQ(keys(card), (std::vector<std::string>{"entity_type", "vantle", "member_count", "owner"}));
  EXPECT_EQ(keys(card.at("vantle").as_object()),
            (std::vector<std::string>{"id", "name", "slug", "description", "icon_url", "banner_url", "is_public"}));
  EXPECT_EQ(card.at("vantle").at("id").as_string(), id);
  EXPECT_FALSE(card.at("vantle").at("is_public").as_bool());
  EXPECT_EQ(card.at("member_count").as_int64(), 2);
  EXPECT_EQ(keys(card.at("owner").as_object()), (std::vector<std::string>{"id", "username", "display_name", "avatar_url"}));
  EXPECT_EQ(card.at("owner").at("username").as_string(), owner.username);

  // Dangling names.
  exec("INSERT INTO namespace (name, entity_type, entity_id) VALUES ('hub-gone-v', 'vantle', gen_random_uuid()), "
       "('hub-gone-u', 'user', gen_random_uuid())");
  // Each name resolves in the namespace, but its random id matches no entity. The message then
  // names the missing kind, unlike "Name not found" for a name that was never claimed.
  EXPECT_EQ(error_of(get("hub-gone-v")), "Vantle not found");
  EXPECT_EQ(error_of(get("hub-gone-u")), "User not found");
  // The check would refuse an entity type such as 'robot', so it has to go before the next insert
  // can reach the handler's branch for unknown types.
  exec("ALTER TABLE namespace DROP CONSTRAINT IF EXISTS namespace_entity_type_check");
  exec("INSERT INTO namespace (name, entity_type, entity_id) VALUES ('hub-odd', 'robot', gen_random_uuid())");
  auto odd = get("hub-odd");
  EXPECT_EQ(odd.status, 500);
  EXPECT_EQ(error_of(odd), "Internal server error");
}

TEST(HubSchema, TheReplyIsAOneOfOfTheTwoCards) {
  openapi::Components c;
  hub::hub_response_schema().add(c);
  std::vector<std::string> names;
  for (const auto& [name, _] : c.schemas()) names.push_back(name);
  // Adding the one response schema must also register the types nested in it. The list is compared
  // whole, so a new nested type has to be added here too.
  EXPECT_EQ(names, (std::vector<std::string>{"HubBadge", "HubOwner", "HubResponse", "HubStatus", "HubUser",
                                             "HubVantle", "HubVantleDetail"}));
  const auto& one_of = c.find("HubResponse")->at("oneOf").as_array();
  ASSERT_EQ(one_of.size(), 2u);
  EXPECT_EQ(boost::json::serialize(one_of[0].at("required")),
            R"(["user","badges","vantles","custom_links","status","entity_type"])");
  EXPECT_EQ(boost::json::serialize(one_of[0].at("properties").at("entity_type")), R"({"type":"string","enum":["user"]})");
  // No type is declared because the value may be an array or an object, as the user card test
  // shows.
  EXPECT_FALSE(one_of[0].at("properties").at("custom_links").as_object().contains("type"));
  EXPECT_EQ(boost::json::serialize(one_of[1].at("required")), R"(["vantle","member_count","owner","entity_type"])");
  EXPECT_TRUE(c.find("HubStatus")->contains("description"));
  // Only state is required, although the reply above also carries text and activity as nulls.
  EXPECT_EQ(boost::json::serialize(c.find("HubStatus")->at("required")), R"(["state"])");
}
