// The public profile: every source present, the defaults, and the rules of
// each part (vantles shown or not, posts cut at ten, status from the text).
// Badges, awards and showcase items are rows the tests insert themselves.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/time.hpp"
#include "domains/social/fixture.hpp"
#include "domains/social/profile_records.hpp"
#include "domains/social/sql.hpp"
#include "json/json.hpp"
#include "pg/typed.hpp"

using namespace davrel;
using davrel::test::SocialTest;
using davrel::test::TestUser;

namespace {

class ProfileTest : public SocialTest {
 protected:
  http::Response profile(const std::string& username) {
    return get_public("/api/v1/social/" + username + "/profile");
  }
  std::string id_of(const TestUser& u) { return u.id.to_string(); }
  // A private vantle owned by `owner` with `member` in it.
  std::string vantle(const TestUser& owner, const std::string& name, const TestUser& member,
                     std::optional<std::string> icon_url = std::nullopt) {
    // The base class name is needed because this method hides the inherited one. The owner doesn't
    // join, so the given member is the only one asked for.
    return RouteFixture::vantle(owner, {.name = name,
                                        .is_public = false,
                                        .owner_joins = false,
                                        .icon_url = std::move(icon_url),
                                        .members = {member}})
        .id;
  }
  // A stored time in the form replies write it.
  std::string ts(const std::string& sql) {
    // Postgres gives seconds since the epoch with a fraction; times a million they become whole
    // microseconds, so 1.5 seconds turns into 1500000 and no digit is lost on the way to the
    // formatter.
    const auto us = std::stoll(scalar("SELECT (extract(epoch FROM (" + sql + ")) * 1000000)::bigint"));
    return format_rfc3339(Timestamp(std::chrono::microseconds(us)));
  }
};

}  // namespace

TEST_F(ProfileTest, AUserWithNothingGetsTheDefaults) {
  auto ann = user("ann");
  auto r = profile(ann.username);
  ASSERT_EQ(r.status, 200) << r.body;
  // The creation time is the one value the test can't know, so it is taken from the reply. field()
  // wants text, hence the user object is written out again.
  const std::string created = field(boost::json::serialize(boost::json::parse(r.body).at("user")), "created_at");
  // Compared as one string, so the order of the keys, the explicit nulls and the form of numbers
  // such as 1.0 are all part of what is checked. The user has no stored settings, and the defaults
  // must still be filled in.
  EXPECT_EQ(r.body,
            R"({"user":{"id":")" + id_of(ann) + R"(","username":")" + ann.username + R"(","display_name":")" +
                ann.username + R"(","avatar_url":null,"bio":null,"created_at":")" + created +
                R"("},"settings":{"layout_style":"wall","vibe_mode":"quick","accent_color":null,)"
                R"("accent_secondary":null,"background_type":null,"background_value":null,"banner_url":null,)"
                R"("card_opacity":1.0,"card_blur":0,"custom_links":[],"featured_people":[],"show_vantles":true,)"
                R"("show_people":true,"status_text":null},"badges":[],"vantles":[],"showcase":[],"posts":[],)"
                R"("status":null})");
  // The same with a token; another letter case is another name.
  EXPECT_EQ(get("/api/v1/social/" + ann.username + "/profile", ann).body, r.body);
  std::string upper = ann.username;
  upper[0] = 'A';
  for (const std::string& name : {upper, std::string("no-such-user")}) {
    auto m = profile(name);
    EXPECT_EQ(m.status, 404) << name;
    EXPECT_EQ(m.body, error_body("User not found"));
  }
}

TEST_F(ProfileTest, EverySourcePresent) {
  auto ann = user("ann"), owner = user("own");
  // The quotes in the bio check that stored text is escaped in the reply.
  exec("UPDATE users SET avatar_url = 'a.png', bio = 'hi \"there\"' WHERE id = '" + id_of(ann) + "'");
  // The link is sent with url before label and expected back with label first, so the reply
  // doesn't keep the order of the request's keys.
  ASSERT_EQ(send("PATCH", "/api/v1/social/settings", ann,
                 R"({"accent_color":"#00ff00","card_opacity":0.25,"custom_links":[{"url":"u","label":"l"}],)"
                 R"("featured_people":[")" + id_of(owner) + R"("],"status_text":"busy"})")
                .status,
            200);
  // Vantles in name order, a private one included.
  const std::string vb = vantle(owner, "Beta", ann), va = vantle(owner, "Alpha", ann, "i.png");
  // Ann isn't a member of this one, so it must not show up on her profile.
  vantle(owner, "Other", owner);
  // Badges: a platform badge and a hidden one, newest award first.
  const std::string b1 = scalar(
      "INSERT INTO badges (name, badge_type) VALUES ('Early', 'milestone') RETURNING id");
  // This badge fills each optional column, while the first leaves them NULL, so both forms appear
  // in the expected text.
  const std::string b2 = scalar("INSERT INTO badges (name, description, icon, color, badge_type, vantle_id) VALUES "
                                "('Secret', 'd', 'star', '#123456', 'hidden', '" + va + "') RETURNING id");
  // The first badge was awarded a day ago and the second just now, so the second must be listed
  // first.
  exec("INSERT INTO user_badges (user_id, badge_id, awarded_at) VALUES ('" + id_of(ann) + "', '" + b1 +
       "', now() - interval '1 day'), ('" + id_of(ann) + "', '" + b2 + "', now())");
  // Posts: one on the wall, one in a vantle (never listed), one with no media list.
  auto p = send("POST", "/api/v1/social/posts", ann, R"({"content":"wall"})");
  ASSERT_EQ(p.status, 201);
  const std::string post = field(p.body, "id");
  exec("INSERT INTO posts (author_id, content, vantle_id) VALUES ('" + id_of(ann) + "', 'in vantle', '" + va + "')");
  // An hour older than the wall post, so it comes second. Its NULL media list has to come out as
  // an empty array.
  const std::string bare = scalar("INSERT INTO posts (author_id, content, media_urls, created_at) VALUES ('" +
                                  id_of(ann) + "', 'bare', NULL, now() - interval '1 hour') RETURNING id");
  // Showcase: by position; one pointing at a deleted post.
  const std::string gone = scalar("INSERT INTO posts (author_id, content) VALUES ('" + id_of(ann) +
                                  "', 'gone') RETURNING id");
  // Inserted first but at position 2, so only sorting by position puts it last.
  const std::string s1 = scalar("INSERT INTO showcase_items (user_id, item_type, link_url, link_title, "
                                "link_description, link_image, position) VALUES ('" + id_of(ann) +
                                "', 'link', 'https://x', 't', 'd', 'img', 2) RETURNING id");
  const std::string s2 = scalar("INSERT INTO showcase_items (user_id, item_type, post_id, position) VALUES ('" +
                                id_of(ann) + "', 'post', '" + gone + "', 1) RETURNING id");
  // Deleted before the profile is read: the post must be absent from the list, while the item that
  // pointed at it stays with a null post_id.
  exec("DELETE FROM posts WHERE id = '" + gone + "'");

  auto r = profile(ann.username);
  ASSERT_EQ(r.status, 200) << r.body;
  const auto v = boost::json::parse(r.body);
  auto at = [&](const std::string& sql) { return ts(sql); };
  // Generated ids, slugs and times are read from the tables and the rest is written out literally.
  // The parts stand in a fixed order: user, settings, badges, vantles, showcase, posts, status.
  const std::string expected =
      R"({"user":{"id":")" + id_of(ann) + R"(","username":")" + ann.username + R"(","display_name":")" +
      ann.username + R"(","avatar_url":"a.png","bio":"hi \"there\"","created_at":")" +
      at("SELECT created_at FROM users WHERE id = '" + id_of(ann) + "'") +
      R"("},"settings":{"layout_style":"wall","vibe_mode":"quick","accent_color":"#00ff00","accent_secondary":null,)"
      R"("background_type":null,"background_value":null,"banner_url":null,"card_opacity":0.25,"card_blur":0,)"
      R"("custom_links":[{"label":"l","url":"u"}],"featured_people":[")" + id_of(owner) +
      R"("],"show_vantles":true,"show_people":true,"status_text":"busy"},)"
      R"("badges":[{"id":")" + b2 + R"(","name":"Secret","description":"d","icon":"star","color":"#123456",)"
      R"("badge_type":"hidden","vantle_id":")" + va + R"(","awarded_at":")" +
      at("SELECT awarded_at FROM user_badges WHERE badge_id = '" + b2 + "'") + R"("},{"id":")" + b1 +
      R"(","name":"Early","description":null,"icon":null,"color":null,"badge_type":"milestone","vantle_id":null,)"
      R"("awarded_at":")" + at("SELECT awarded_at FROM user_badges WHERE badge_id = '" + b1 + "'") + R"("}],)"
      R"("vantles":[{"id":")" + va + R"(","name":"Alpha","slug":")" +
      scalar("SELECT slug FROM vantles WHERE id = '" + va + "'") + R"(","icon_url":"i.png"},{"id":")" + vb +
      R"(","name":"Beta","slug":")" + scalar("SELECT slug FROM vantles WHERE id = '" + vb + "'") +
      R"(","icon_url":null}],)"
      R"("showcase":[{"id":")" + s2 + R"(","item_type":"post","post_id":null,"media_url":null,"link_url":null,)"
      R"("link_title":null,"link_description":null,"link_image":null,"position":1},{"id":")" + s1 +
      R"(","item_type":"link","post_id":null,"media_url":null,"link_url":"https://x","link_title":"t",)"
      R"("link_description":"d","link_image":"img","position":2}],)"
      R"("posts":[{"id":")" + post + R"(","content":"wall","pinned":false,"media_urls":[],"created_at":")" +
      at("SELECT created_at FROM posts WHERE id = '" + post + "'") + R"("},{"id":")" + bare +
      R"(","content":"bare","pinned":false,"media_urls":[],"created_at":")" +
      at("SELECT created_at FROM posts WHERE id = '" + bare + "'") + R"("}],)"
      R"("status":{"text":"busy","source":"manual"}})";
  EXPECT_EQ(r.body, expected);
}

TEST_F(ProfileTest, PartsFollowTheirRules) {
  auto ann = user("ann"), owner = user("own");
  vantle(owner, "Mine", ann);
  // Twelve wall posts: two pinned (older), then the newest.
  std::vector<std::string> ids;
  // Two more than the profile shows, so the cut at ten can be seen.
  for (int i = 0; i < 12; ++i) {
    auto r = send("POST", "/api/v1/social/posts", ann, R"({"content":"p)" + std::to_string(i) + "\"}");
    ASSERT_EQ(r.status, 201);
    ids.push_back(field(r.body, "id"));
  }
  // Older posts are pinned on purpose: p1 would fall outside the ten newest, so its presence shows
  // that pins are sorted before the cut.
  for (int i : {1, 4})
    ASSERT_EQ(h().call("POST", "/api/v1/social/posts/" + ids[i] + "/pin", h().bearer(ann)).status, 200);
  auto r = profile(ann.username);
  ASSERT_EQ(r.status, 200);
  auto v = boost::json::parse(r.body);
  std::string order;
  for (const auto& p : v.at("posts").as_array()) order += std::string(p.at("content").as_string()) + ",";
  // The pins use two of the ten places and the newest unpinned posts take the other eight, which
  // leaves out p2 and p0.
  EXPECT_EQ(order, "p4,p1,p11,p10,p9,p8,p7,p6,p5,p3,");
  // Counted while the setting is still at its default, so the empty list below is due to the
  // switch and not to a missing membership.
  EXPECT_EQ(v.at("vantles").as_array().size(), 1u);

  // Hidden vantles, and an empty status text that still counts.
  ASSERT_EQ(send("PATCH", "/api/v1/social/settings", ann, R"({"show_vantles":false,"status_text":""})").status, 200);
  v = boost::json::parse(profile(ann.username).body);
  EXPECT_EQ(boost::json::serialize(v.at("vantles")), "[]");
  // An empty text is still a set text and gives a status object; only a missing text gives null.
  EXPECT_EQ(boost::json::serialize(v.at("status")), R"({"text":"","source":"manual"})");
  // An empty object clears the status text, which turns the whole status into null.
  ASSERT_EQ(send("PATCH", "/api/v1/users/me/status", ann, "{}").status, 200);
  EXPECT_EQ(boost::json::serialize(boost::json::parse(profile(ann.username).body).at("status")), "null");

  // A showcase of 25 items answers the first 20 by position.
  for (int i = 25; i > 0; --i)
    exec("INSERT INTO showcase_items (user_id, item_type, media_url, position) VALUES ('" + id_of(ann) +
         "', 'media', 'm', " + std::to_string(i) + ")");
  // The items were inserted from position 25 down to 1, so the first twenty by insertion would be
  // the wrong ones.
  v = boost::json::parse(profile(ann.username).body);
  const auto& items = v.at("showcase").as_array();
  ASSERT_EQ(items.size(), 20u);
  EXPECT_EQ(items.front().at("position").as_int64(), 1);
  EXPECT_EQ(items.back().at("position").as_int64(), 20);
}

TEST_F(ProfileTest, AFailingPartFailsTheWholeProfile) {
  auto ann = user("ann");
  // Renaming the table makes the badge query fail while the other parts can still be read. The
  // answer must be a plain 500, not a profile with the badges left out.
  exec("ALTER TABLE user_badges RENAME TO user_badges_away");
  auto r = profile(ann.username);
  // Renamed back before the checks, since the other tests of the suite use the same database.
  exec("ALTER TABLE user_badges_away RENAME TO user_badges");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, error_body("Internal server error"));
}

// Badges far past one piece of the answer (64 KiB), with texts that need
// escapes, come whole and in place: the profile's bytes are those of the
// same profile without badges with the badges' rows, read at once, written
// into it. Its links hold a "badges" key of their own.
TEST_F(ProfileTest, ManyBadgesComeWholeInTheirPlace) {
  auto ann = user("ann"), owner = user("own");
  // The links hold an empty "badges" array on purpose. Code that looked for the place of the
  // badges by searching the finished text for that key could find this one first.
  exec("INSERT INTO user_social_settings (user_id, custom_links) VALUES ('" + id_of(ann) + "', '{\"badges\": []}')");
  // The vantle and the post give the parts after the badges some content, so the comparison also
  // covers what follows the long list.
  vantle(owner, "Beta", ann);
  ASSERT_EQ(send("POST", "/api/v1/social/posts", ann, R"({"content":"wall"})").status, 201);
  // One statement creates 400 badges and awards them. The number in each name sets the age of the
  // award: b12 gives 12 and is 12 seconds old, so no two awards share a time and their order is
  // fixed. Escaped, a description has at least 2400 bytes, which makes at least 960000 for all of
  // them.
  h().db().exec(
      "WITH b AS (INSERT INTO badges (name, description, badge_type) "
      "SELECT 'b' || i, repeat('\"' || chr(92) || chr(10) || chr(1) || '\u00e9 ' || i, 150), 'milestone' "
      "FROM generate_series(1, 400) i RETURNING id, name) "
      "INSERT INTO user_badges (user_id, badge_id, awarded_at) "
      "SELECT $1, id, NOW() - substr(name, 2)::int * interval '1 second' FROM b",
      {id_of(ann)});

  auto r = profile(ann.username);
  ASSERT_EQ(r.status, 200);
  EXPECT_GE(h().streamed_pieces(), 4u);  // the badges written as their rows came
  // Read before the awards are deleted below, with the profile's own badge query, so that order
  // and fields match.
  auto rows =
      h().run(pg::fetch_all<social::profile::ProfileBadge>(h().state().db, social::sql::kProfileBadges, ann.id));
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->size(), 400u);
  std::string badges = "[";
  // The comma is added once something follows the opening bracket, so the first badge gets none.
  for (const auto& b : *rows) badges += (badges.size() > 1 ? "," : "") + json::encode(b);
  badges += ']';

  // Removes the awards only. The rest of the profile stays as it was, so the two replies may
  // differ in nothing but the badges.
  exec("DELETE FROM user_badges WHERE user_id = '" + id_of(ann) + "'");
  auto bare = profile(ann.username);
  ASSERT_EQ(bare.status, 200);
  // Without badges the same route answers in one go, so the pieces counted above came from the
  // badge list.
  EXPECT_EQ(h().streamed_pieces(), 0u);
  // The leading comma and the key that follows tie this text to the profile's own list. The one
  // inside the links comes right after an opening brace and can't match.
  const std::string slot = ",\"badges\":[],\"vantles\":";
  const auto at = bare.body.find(slot);
  ASSERT_NE(at, std::string::npos) << bare.body;
  // Makes sure that the second "badges" key really is in the reply; without it the test would no
  // longer cover the mix-up.
  ASSERT_NE(bare.body.find("\"custom_links\":{\"badges\":[]}"), std::string::npos) << bare.body;
  std::string expected = bare.body;
  // Puts the full list in place of the empty one, which gives the bytes that the first reply must
  // have.
  expected.replace(at, slot.size(), ",\"badges\":" + badges + ",\"vantles\":");
  EXPECT_EQ(r.body, expected);
}
