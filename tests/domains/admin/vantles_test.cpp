// The administrators' vantle list and the forced deletion: search, paging,
// counts, the cascade, the records that outlive the vantle, and the refusal
// that leaves everything in place.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "domains/admin/fixture.hpp"

using namespace davrel;
using davrel::test::AdminTest;
using davrel::test::TestUser;

namespace {

// Drives the administrators' list and DELETE routes over HTTP and checks each outcome with direct
// SQL on the same database. make_vantle creates the vantle and returns its id, populate hangs
// dependent rows on that id, and count and slugs read the state back. The tests go from listing,
// through a full deletion, to rows elsewhere that point at the vantle. In the last test a deletion
// is first refused and then succeeds once the blocking row is gone, so its steps depend on their
// order.
class AdminVantles : public AdminTest {
 protected:
  // A vantle with its owner as member, a role given to a second member, a
  // ban, a text channel with one message.
  std::string make_vantle(const TestUser& owner, const std::string& name, const std::string& slug) {
    return vantle(owner, {.slug = slug, .name = name, .claims_name = true}).id;
  }
  void populate(const std::string& id, const TestUser& member, const TestUser& banned) {
    // The membership is added before the role and the ban that both rely on this member. With the
    // owner it makes two rows in vantle_members, the number the refusal test expects. The role is
    // granted with permission value 0, because only the existence of the role rows matters here.
    add_member(id, member);
    grant(id, member, 0);
    exec("INSERT INTO vantle_bans (vantle_id, user_id, banned_by) VALUES ('" + id + "', '" + banned.id.to_string() +
         "', '" + member.id.to_string() + "')");
    // The message below hangs on this channel's id and has no vantle_id of its own, so count()
    // cannot be used for messages.
    auto channel = scalar("INSERT INTO text_vantles (vantle_id, name) VALUES ('" + id + "', 'general') RETURNING id");
    exec("INSERT INTO messages (text_vantle_id, author_id, content) VALUES ('" + channel + "', '" +
         member.id.to_string() + "', 'hi')");
  }
  // Works only for tables with a vantle_id column. The result is text, as scalar returns it, so
  // callers compare with "0" or "2" and not with numbers.
  std::string count(const std::string& table, const std::string& id) {
    return scalar("SELECT count(*) FROM " + table + " WHERE vantle_id = '" + id + "'");
  }
  // The query carries its own leading '?'. A refused request records a failure and yields an empty
  // list, so it cannot pass unnoticed where an empty page is expected.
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
  // The first vantle holds "room" only in its name and this one only in its slug. Finding both
  // with ROOM shows that the two columns are searched and that case is ignored.
  auto b = make_vantle(owner, "Quiet", "lst-room-42");
  // Moves the first vantle an hour back, so the newest-first order does not hang on two creation
  // times that lie close together.
  exec("UPDATE vantles SET created_at = NOW() - INTERVAL '1 hour' WHERE id = '" + a + "'");
  exec("INSERT INTO vantle_members (vantle_id, user_id) VALUES ('" + a + "', '" + member.id.to_string() + "')");
  // Removes even the owner's membership: a vantle without members must still be listed, with a
  // count of 0. The other one has its owner and the added member, hence 2.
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

  // The underscore works as the SQL pattern sign for one character, so "lst-_lpha" finds
  // "lst-alpha".
  EXPECT_EQ(slugs("?search=lst-_lpha"), std::vector<std::string>{"lst-alpha"});
  // Both slugs contain "lst". With one entry a page, page 1 holds the newer lst-room-42 and page 2
  // the older lst-alpha.
  EXPECT_EQ(slugs("?search=lst&per_page=1&page=2"), std::vector<std::string>{"lst-alpha"});
  EXPECT_EQ(slugs("?search=lst&per_page=0"), std::vector<std::string>{});
  // The search text is not trimmed: a single space is a real search and finds the one name that
  // contains a space.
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
  // Messages are looked up by author because their channel is gone by now. The member was created
  // for this test and wrote one message, so 0 means that it was removed.
  EXPECT_EQ(scalar("SELECT count(*) FROM messages WHERE author_id = '" + member.id.to_string() + "'"), "0");
  // The slug stays reserved.
  EXPECT_EQ(scalar("SELECT count(*) FROM namespace WHERE name = 'doomed-v'"), "1");
  // The audit row keeps the deleted id in target_id and the name in metadata, while its vantle_id
  // is null, shown as '-'. The three values are joined into one string so that a single scalar
  // checks them all.
  EXPECT_EQ(scalar("SELECT actor_id::text || ' ' || coalesce(vantle_id::text, '-') || ' ' || metadata::text "
                   "FROM audit_log WHERE action_type = 'admin_force_delete_vantle' AND target_id = '" +
                   id + "'"),
            admin().id.to_string() + R"( - {"vantle_name": "Doomed"})");

  auto again = send("DELETE", "/api/v1/admin/vantles/" + id);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, error_body("Vantle not found"));
  EXPECT_EQ(send("DELETE", "/api/v1/admin/vantles/abc").status, 400);
  // Neither the repeated deletion nor the malformed id added an audit row. The count is not
  // narrowed to one target, so it relies on no other test leaving such rows behind.
  EXPECT_EQ(scalar("SELECT count(*) FROM audit_log WHERE action_type = 'admin_force_delete_vantle'"), "1");
}

TEST_F(AdminVantles, OtherRecordsLoseTheirReferenceAndTheVantleIsDeleted) {
  auto owner = user("ko");
  auto member = user("km");
  auto banned = user("kb");
  auto stranger = user("ks");
  // Each row names the vantle ({v}); `after` reads what is left of it once
  // the vantle is gone ({r} is the row's id).
  struct Reference {
    std::string name;
    std::string insert;
    std::string after;
    std::string left;
  };
  // Kept apart from the table because the refusal part below uses it again. The '{}' is the rule's
  // empty JSON config and stays as it is, since fill replaces only the exact key '{v}'.
  const std::string rule_insert = "INSERT INTO automod_rules (scope, vantle_id, rule_type, config, action, created_by) "
                                  "VALUES ('vantle', '{v}', 'keyword', '{}', 'flag', '" +
                                  owner.id.to_string() + "') RETURNING id";
  // The first three rows survive with a null vantle_id, which coalesce turns into the text 'null';
  // the vantle's own rule disappears with it. The report must stay first, because the refusal part
  // takes it as references[0].
  const std::vector<Reference> references = {
      {"stranger's report",
       "INSERT INTO reports (reporter_id, vantle_id, category) VALUES ('" + stranger.id.to_string() +
           "', '{v}', 'spam') RETURNING id",
       "SELECT reporter_id || ' ' || coalesce(vantle_id::text, 'null') FROM reports WHERE id = '{r}'",
       stranger.id.to_string() + " null"},
      {"audit entry",
       "INSERT INTO audit_log (actor_id, action_type, target_type, vantle_id) VALUES ('" + owner.id.to_string() +
           "', 'vantle_report_action', 'report', '{v}') RETURNING id",
       "SELECT action_type || ' ' || coalesce(vantle_id::text, 'null') FROM audit_log WHERE id = '{r}'",
       "vantle_report_action null"},
      {"wall post",
       "INSERT INTO posts (author_id, content, vantle_id) VALUES ('" + stranger.id.to_string() +
           "', 'p', '{v}') RETURNING id",
       "SELECT content || ' ' || coalesce(vantle_id::text, 'null') FROM posts WHERE id = '{r}'", "p null"},
      {"the vantle's automod rule", rule_insert, "SELECT count(*) FROM automod_rules WHERE id = '{r}'", "0"},
  };
  // Takes the template by value, so the table's text stays usable for the next vantle. The search
  // restarts from the beginning after each replacement and would not end if the value contained
  // the key; the ids put in here do not.
  auto fill = [](std::string sql, const std::string& key, const std::string& value) {
    for (auto at = sql.find(key); at != std::string::npos; at = sql.find(key)) sql.replace(at, key.size(), value);
    return sql;
  };
  int n = 0;
  for (const auto& ref : references) {
    // A fresh vantle for each reference, since the previous one is deleted by then. The counter
    // keeps the slugs apart, kept-1 to kept-4, while the name may repeat.
    auto id = make_vantle(owner, "Kept", "kept-" + std::to_string(++n));
    populate(id, member, banned);
    auto row = scalar(fill(ref.insert, "{v}", id));

    auto r = send("DELETE", "/api/v1/admin/vantles/" + id);
    EXPECT_EQ(r.status, 200) << ref.name << " " << r.body;
    EXPECT_EQ(scalar("SELECT count(*) FROM vantles WHERE id = '" + id + "'"), "0") << ref.name;
    EXPECT_EQ(scalar(fill(ref.after, "{r}", row)), ref.left) << ref.name;
  }

  // A trigger of a platform rule cannot lose its vantle (the column is not
  // nullable): the deletion is refused and nothing is removed, the rows
  // cleared before it included. The vantle's own rule takes its triggers.
  auto id = make_vantle(owner, "Kept", "kept-trigger");
  populate(id, member, banned);
  auto report = scalar(fill(references[0].insert, "{v}", id));
  auto own_rule = scalar(fill(rule_insert, "{v}", id));
  // This rule carries no vantle_id, so it outlives the vantle, and so does any trigger that
  // belongs to it.
  auto platform_rule = scalar("INSERT INTO automod_rules (scope, rule_type, config, action, created_by) VALUES "
                              "('platform', 'keyword', '{}', 'flag', '" + owner.id.to_string() + "') RETURNING id");
  for (const auto& rule : {own_rule, platform_rule})
    exec("INSERT INTO automod_triggers (rule_id, user_id, vantle_id, action_taken) VALUES ('" + rule + "', '" +
         member.id.to_string() + "', '" + id + "', 'flag')");
  auto r = send("DELETE", "/api/v1/admin/vantles/" + id);
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(r.body, error_body("Vantle cannot be deleted while automod triggers of platform rules refer to it"));
  // The same numbers that populate created: owner and member, one role assignment, one ban, one
  // channel. The single automod rule is the vantle's own, as the platform rule has no vantle_id to
  // be counted by.
  EXPECT_EQ(count("vantle_members", id), "2");
  EXPECT_EQ(count("member_roles", id), "1");
  EXPECT_EQ(count("vantle_bans", id), "1");
  EXPECT_EQ(count("text_vantles", id), "1");
  EXPECT_EQ(count("automod_rules", id), "1");
  // The report still names the vantle, so clearing references is undone together with the rest.
  EXPECT_EQ(scalar("SELECT vantle_id FROM reports WHERE id = '" + report + "'"), id);
  EXPECT_EQ(scalar("SELECT count(*) FROM audit_log WHERE action_type = 'admin_force_delete_vantle' AND "
                   "target_id = '" + id + "'"),
            "0");

  // Only the platform rule's trigger is taken away. The own rule's trigger is still there when the
  // deletion now succeeds, which shows that it never stood in the way and goes with its rule.
  exec("DELETE FROM automod_triggers WHERE rule_id = '" + platform_rule + "'");
  EXPECT_EQ(send("DELETE", "/api/v1/admin/vantles/" + id).status, 200);
  EXPECT_EQ(scalar("SELECT count(*) FROM automod_triggers WHERE rule_id = '" + own_rule + "'"), "0");
}

}  // namespace
