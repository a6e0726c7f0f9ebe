// The administrators' vantle list and the forced deletion: search, paging,
// counts, the cascade, and the refusal that leaves everything in place.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "domains/admin/fixture.hpp"

using namespace davrel;
using davrel::test::AdminTest;
using davrel::test::TestUser;

namespace {

class AdminVantles : public AdminTest {
 protected:
  // A vantle with its owner as member, a role given to a second member, a
  // ban, a text channel with one message.
  std::string make_vantle(const TestUser& owner, const std::string& name, const std::string& slug) {
    return vantle(owner, {.slug = slug, .name = name, .claims_name = true}).id;
  }
  void populate(const std::string& id, const TestUser& member, const TestUser& banned) {
    add_member(id, member);
    grant(id, member, 0);
    exec("INSERT INTO vantle_bans (vantle_id, user_id, banned_by) VALUES ('" + id + "', '" + banned.id.to_string() +
         "', '" + member.id.to_string() + "')");
    auto channel = scalar("INSERT INTO text_vantles (vantle_id, name) VALUES ('" + id + "', 'general') RETURNING id");
    exec("INSERT INTO messages (text_vantle_id, author_id, content) VALUES ('" + channel + "', '" +
         member.id.to_string() + "', 'hi')");
  }
  std::string count(const std::string& table, const std::string& id) {
    return scalar("SELECT count(*) FROM " + table + " WHERE vantle_id = '" + id + "'");
  }
  std::vector<std::string> slugs(const std::string& query) {
    auto r = get("/api/v1/admin/vantles" + query);
    EXPECT_EQ(r.status, 200) << query << " " << r.body;
    std::vector<std::string> out;
    if (r.status != 200) return out;
    auto doc = parse(r);
    for (const auto& v : doc.as_array()) out.emplace_back(v.at("slug").as_string());
    return out;
  }
};

TEST_F(AdminVantles, ListSearchesNameAndSlugNewestFirstWithCounts) {
  auto owner = user("own");
  auto member = user("mem");
  auto a = make_vantle(owner, "Reading Room", "lst-alpha");
  auto b = make_vantle(owner, "Quiet", "lst-room-42");
  exec("UPDATE vantles SET created_at = NOW() - INTERVAL '1 hour' WHERE id = '" + a + "'");
  exec("INSERT INTO vantle_members (vantle_id, user_id) VALUES ('" + a + "', '" + member.id.to_string() + "')");
  exec("DELETE FROM vantle_members WHERE vantle_id = '" + b + "'");

  auto r = get("/api/v1/admin/vantles?search=ROOM");
  ASSERT_EQ(r.status, 200) << r.body;
  auto doc = parse(r);
  const auto& list = doc.as_array();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].at("slug").as_string(), "lst-room-42");
  EXPECT_EQ(list[0].at("member_count").as_int64(), 0);
  EXPECT_EQ(list[0].at("owner_username").as_string(), owner.username);
  EXPECT_EQ(list[1].at("id").as_string(), a);
  EXPECT_EQ(list[1].at("member_count").as_int64(), 2);
  EXPECT_EQ(list[1].at("owner_id").as_string(), owner.id.to_string());

  EXPECT_EQ(slugs("?search=lst-_lpha"), std::vector<std::string>{"lst-alpha"});
  EXPECT_EQ(slugs("?search=lst&per_page=1&page=2"), std::vector<std::string>{"lst-alpha"});
  EXPECT_EQ(slugs("?search=lst&per_page=0"), std::vector<std::string>{});
  EXPECT_EQ(slugs("?search=%20"), std::vector<std::string>{"lst-alpha"});  // "Reading Room"
  EXPECT_EQ(get("/api/v1/admin/vantles?per_page=-1").status, 500);
  EXPECT_EQ(get("/api/v1/admin/vantles?per_page=abc").status, 400);
}

TEST_F(AdminVantles, ForcedDeletionTakesTheVantleWithItsDataAndIsAudited) {
  auto owner = user("fo");
  auto member = user("fm");
  auto banned = user("fb");
  auto id = make_vantle(owner, "Doomed", "doomed-v");
  populate(id, member, banned);
  // Audit rows naming the vantle only by target id do not hold it back.
  exec("INSERT INTO audit_log (action_type, target_type, target_id) VALUES ('x', 'vantle', '" + id + "')");

  auto r = send("DELETE", "/api/v1/admin/vantles/" + id);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, message_body("Vantle deleted"));
  EXPECT_EQ(scalar("SELECT count(*) FROM vantles WHERE id = '" + id + "'"), "0");
  for (const char* t : {"vantle_members", "member_roles", "vantle_bans", "roles", "text_vantles"})
    EXPECT_EQ(count(t, id), "0") << t;
  EXPECT_EQ(scalar("SELECT count(*) FROM messages WHERE author_id = '" + member.id.to_string() + "'"), "0");
  // The slug stays reserved.
  EXPECT_EQ(scalar("SELECT count(*) FROM namespace WHERE name = 'doomed-v'"), "1");
  EXPECT_EQ(scalar("SELECT actor_id::text || ' ' || coalesce(vantle_id::text, '-') || ' ' || metadata::text "
                   "FROM audit_log WHERE action_type = 'admin_force_delete_vantle' AND target_id = '" +
                   id + "'"),
            admin().id.to_string() + R"( - {"vantle_name": "Doomed"})");

  auto again = send("DELETE", "/api/v1/admin/vantles/" + id);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, error_body("Vantle not found"));
  EXPECT_EQ(send("DELETE", "/api/v1/admin/vantles/abc").status, 400);
  EXPECT_EQ(scalar("SELECT count(*) FROM audit_log WHERE action_type = 'admin_force_delete_vantle'"), "1");
}

TEST_F(AdminVantles, ARowReferringToTheVantleRefusesTheDeletionAndRemovesNothing) {
  auto owner = user("ko");
  auto member = user("km");
  auto banned = user("kb");
  struct Blocker {
    std::string name;
    std::string insert;  // {v} is the vantle id
  };
  const std::vector<Blocker> blockers = {
      {"audit entry", "INSERT INTO audit_log (action_type, target_type, vantle_id) VALUES ('x', 'vantle', '{v}')"},
      {"report", "INSERT INTO reports (reporter_id, vantle_id, category) VALUES ('" + owner.id.to_string() +
                     "', '{v}', 'spam')"},
      {"post", "INSERT INTO posts (author_id, content, vantle_id) VALUES ('" + owner.id.to_string() + "', 'p', '{v}')"},
      {"automod rule", "INSERT INTO automod_rules (scope, vantle_id, rule_type, config, action, created_by) VALUES "
                       "('vantle', '{v}', 'keyword', '{}', 'flag', '" +
                           owner.id.to_string() + "')"},
  };
  int n = 0;
  for (const auto& b : blockers) {
    const std::string slug = "kept-" + std::to_string(++n);
    auto id = make_vantle(owner, "Kept", slug);
    populate(id, member, banned);
    std::string sql = b.insert;
    sql.replace(sql.find("{v}"), 3, id);
    exec(sql);

    auto r = send("DELETE", "/api/v1/admin/vantles/" + id);
    EXPECT_EQ(r.status, 409) << b.name << " " << r.body;
    EXPECT_EQ(r.body, error_body("Vantle cannot be deleted while posts, reports, audit entries or automod rules "
                                 "refer to it"))
        << b.name;
    // Nothing is removed: members (the owner too), role assignments, bans.
    EXPECT_EQ(count("vantle_members", id), "2") << b.name;
    EXPECT_EQ(count("member_roles", id), "1") << b.name;
    EXPECT_EQ(count("vantle_bans", id), "1") << b.name;
    EXPECT_EQ(count("text_vantles", id), "1") << b.name;
    EXPECT_EQ(scalar("SELECT count(*) FROM audit_log WHERE action_type = 'admin_force_delete_vantle' AND "
                     "target_id = '" + id + "'"),
              "0")
        << b.name;
  }
}

}  // namespace
