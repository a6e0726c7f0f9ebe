// The user directory and the account update: search, status filters,
// paging, the detail, the update's texts, its audit row, and a
// deactivation ending the account's sign-ins.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "domains/accounts/session.hpp"
#include "domains/admin/fixture.hpp"

using namespace davrel;
using davrel::test::AdminTest;
using davrel::test::TestUser;

namespace {

// Calls the list, detail and update routes for users and checks them by their replies, by SQL and
// through the session store. The directory tests reduce a list reply to its usernames, so one
// vector comparison covers both who is listed and in what order. Tests of a suite share a
// database, so the list tests search for a prefix of their own, such as zq, st or pg, to leave out
// other tests' users. The update tests change an account by PATCH and then read its columns and
// audit rows.
class UserDirectory : public AdminTest {
 protected:
  // The usernames of a list reply, in order.
  std::vector<std::string> names(const std::string& query) {
    auto r = get("/api/v1/admin/users" + query);
    EXPECT_EQ(r.status, 200) << query << " " << r.body;
    std::vector<std::string> out;
    // An error reply is not a list, so it is not parsed; the check above has already failed the
    // test.
    if (r.status != 200) return out;
    auto v = parse(r);
    for (const auto& u : v.as_array()) out.emplace_back(u.at("username").as_string());
    return out;
  }
};

TEST_F(UserDirectory, SearchFindsUsernamesAndAddressesWithPatternsAndAnyCase) {
  auto alice = user("zqAlice");
  auto other = user("zqbob");
  // The new address starts with text that no username here has, so the search for zqmail can match
  // only through the address.
  exec("UPDATE users SET email = 'ZQMAIL" + other.username + "@x.org' WHERE id = '" + other.id.to_string() + "'");
  // Newest first.
  EXPECT_EQ(names("?search=ZQ"), (std::vector<std::string>{other.username, alice.username}));
  EXPECT_EQ(names("?search=zqmail"), std::vector<std::string>{other.username});
  // _ and % keep their pattern meaning; the text is bound, never SQL.
  EXPECT_EQ(names("?search=z_alice"), std::vector<std::string>{alice.username});
  // %25 decodes to %, which matches any run of characters, here an empty one between zq and bob.
  EXPECT_EQ(names("?search=zq%25bob"), std::vector<std::string>{other.username});
  EXPECT_TRUE(names("?search=%27%3B%20DROP%20TABLE%20users%3B--").empty());
  // The table is still there and filled. Without a cast to text, PostgreSQL gives true as "t".
  EXPECT_EQ(scalar("SELECT count(*) > 0 FROM users"), "t");
}

TEST_F(UserDirectory, StatusFiltersFollowTheActiveFlagAndTheBan) {
  auto active = user("stA");
  auto suspended = user("stS");
  auto banned = user("stB");
  auto reactivated = user("stR");
  // Together with the untouched user, these updates cover all four pairs of flag and ban: active,
  // inactive only, inactive and banned, and active with a ban time still set.
  exec("UPDATE users SET is_active = false WHERE id = '" + suspended.id.to_string() + "'");
  exec("UPDATE users SET is_active = false, platform_banned_at = NOW() WHERE id = '" + banned.id.to_string() + "'");
  exec("UPDATE users SET platform_banned_at = NOW() WHERE id = '" + reactivated.id.to_string() + "'");
  struct Case {
    std::string status;
    std::vector<std::string> listed;
  };
  // "active" needs the flag set and no ban, "suspended" looks at the flag alone and "banned" at
  // the ban time alone, so the banned user is in two lists. Leaving the status out lists everyone,
  // but an empty or differently cased value matches nobody.
  for (const auto& c : std::vector<Case>{
           {"", {reactivated.username, banned.username, suspended.username, active.username}},
           {"&status=all", {reactivated.username, banned.username, suspended.username, active.username}},
           {"&status=active", {active.username}},
           {"&status=suspended", {banned.username, suspended.username}},
           {"&status=banned", {reactivated.username, banned.username}},
           {"&status=Banned", {}},
           {"&status=", {}},
       }) {
    EXPECT_EQ(names("?search=st" + c.status), c.listed) << c.status;
  }
}

TEST_F(UserDirectory, PagesAndSizes) {
  std::vector<std::string> made;
  // Inserting at the front makes made[0] the newest, the order in which the list replies.
  for (int i = 0; i < 5; ++i) made.insert(made.begin(), user("pg").username);  // newest first
  auto page = [&](const std::string& q) { return names("?search=pg" + q); };
  EXPECT_EQ(page(""), made);
  // Page 2 of size 2 skips (2 - 1) * 2 = 2 users, leaving made[2] and made[3].
  EXPECT_EQ(page("&per_page=2&page=2"), (std::vector<std::string>{made[2], made[3]}));
  // Pages below 1 are read as page 1.
  EXPECT_EQ(page("&per_page=2&page=0"), page("&per_page=2&page=1"));
  EXPECT_EQ(page("&per_page=2&page=-3"), page("&per_page=2"));
  EXPECT_EQ(page("&per_page=2&page=9"), std::vector<std::string>{});
  // Zero is taken as it stands and gives an empty page, not the default size.
  EXPECT_EQ(page("&per_page=0"), std::vector<std::string>{});
  EXPECT_EQ(page("&per_page=1000"), made);
  // The largest signed 64-bit number: multiplying it by 100 would overflow, yet the reply has to
  // be an ordinary empty page.
  EXPECT_EQ(page("&page=9223372036854775807&per_page=100"), std::vector<std::string>{});
  EXPECT_EQ(get("/api/v1/admin/users?per_page=-1").status, 500);
  EXPECT_EQ(get("/api/v1/admin/users?page=abc").status, 400);
  EXPECT_EQ(get("/api/v1/admin/users?page=1&page=2").status, 400);
}

TEST_F(UserDirectory, DetailMatchesTheListRecord) {
  auto u = user("det");
  exec("INSERT INTO vantles (name, slug, owner_id) VALUES ('V', 'det-v-" + u.username + "', '" + u.id.to_string() +
       "')");
  // The slug contains the username, so this select finds the vantle just inserted without its id.
  exec("INSERT INTO vantle_members (vantle_id, user_id) SELECT id, owner_id FROM vantles WHERE slug = 'det-v-" +
       u.username + "'");
  auto detail = get("/api/v1/admin/users/" + u.id.to_string());
  ASSERT_EQ(detail.status, 200) << detail.body;
  auto list = get("/api/v1/admin/users?search=" + u.username);
  // Taken by value because the parsed document is a temporary that ends with this line, while o
  // below refers into listed.
  auto listed = parse(list).as_array().at(0);  // a copy
  EXPECT_EQ(parse(detail), listed);
  const auto& o = listed.as_object();
  EXPECT_EQ(o.at("vantle_count").as_int64(), 1);
  EXPECT_EQ(o.at("subscription").as_string(), "free");
  EXPECT_TRUE(o.at("platform_banned_at").is_null());
  EXPECT_EQ(o.at("display_name").as_string(), u.username);

  auto missing = get("/api/v1/admin/users/00000000-0000-0000-0000-000000000001");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, error_body("User not found"));
  // An id that is not a UUID is refused as a bad request; the well-formed unknown one above is not
  // found.
  EXPECT_EQ(get("/api/v1/admin/users/abc").status, 400);
}

TEST_F(UserDirectory, OnlyActiveUnbannedAdministratorsPass) {
  auto plain = user("plain");
  auto r = h().call("GET", "/api/v1/admin/users", h().bearer(plain));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, error_body("Platform admin access required"));
  // No bearer at all gives 401, while a known user without the right gives 403.
  EXPECT_EQ(h().call("GET", "/api/v1/admin/users").status, 401);
  auto disabled = user("offadm", true);
  // The account keeps its administrator right, so the 403 comes from the active flag alone.
  exec("UPDATE users SET is_active = false WHERE id = '" + disabled.id.to_string() + "'");
  EXPECT_EQ(h().call("GET", "/api/v1/admin/users", h().bearer(disabled)).status, 403);
}

// Sends updates as the administrator and reads single columns back, so a test can show both what
// changed and what stayed.
class UserUpdate : public AdminTest {
 protected:
  http::Response patch(const TestUser& u, const std::string& body) {
    return send("PATCH", "/api/v1/admin/users/" + u.id.to_string(), body);
  }
  // The name goes into the SQL as it is, so pass only fixed column names. The cast makes a boolean
  // read "true" or "false" instead of "t" or "f".
  std::string column(const TestUser& u, const std::string& c) {
    return scalar("SELECT " + c + "::text FROM users WHERE id = '" + u.id.to_string() + "'");
  }
  std::string audit_rows(const TestUser& u) {
    return scalar("SELECT count(*) FROM audit_log WHERE target_id = '" + u.id.to_string() +
                  "' AND action_type = 'admin_update_user'");
  }
};

TEST_F(UserUpdate, SetsTheGivenColumnsAndAuditsTheRequest) {
  auto u = user("up");
  auto r = patch(u, R"({"is_platform_admin":true,"subscription":"pro","unknown":1})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, message_body("User updated"));
  EXPECT_EQ(column(u, "is_platform_admin"), "true");
  EXPECT_EQ(column(u, "subscription"), "pro");
  EXPECT_EQ(column(u, "is_active"), "true");
  // The audit keeps the three known members, with null for the one not sent, and drops the unknown
  // one. Its keys come shortest first, as PostgreSQL's jsonb orders them. The "-" stands for a row
  // without a vantle.
  EXPECT_EQ(scalar("SELECT actor_id::text || ' ' || target_type || ' ' || coalesce(vantle_id::text, '-') || ' ' || "
                   "metadata::text FROM audit_log WHERE target_id = '" +
                   u.id.to_string() + "'"),
            admin().id.to_string() + R"( user - {"is_active": null, "subscription": "pro", "is_platform_admin": true})");

  // The array form, in member order.
  ASSERT_EQ(patch(u, R"([false, null, "max"])").status, 200);
  // The first element is is_platform_admin, which was true until now; the null in second place
  // leaves is_active alone.
  EXPECT_EQ(column(u, "is_platform_admin"), "false");
  EXPECT_EQ(column(u, "subscription"), "max");
  // An array has to hold every member, whereas an object may leave some out.
  EXPECT_EQ(patch(u, "[true]").status, 422);
}

TEST_F(UserUpdate, NothingGivenIsNoChangeAndAnUnknownIdIsNotFound) {
  auto u = user("nc");
  // An empty object, nulls only and unknown members only all count as nothing to change, and none
  // of them writes an audit row.
  for (const char* body : {"{}", R"({"is_active":null,"is_platform_admin":null,"subscription":null})",
                           R"({"other":true})"}) {
    auto r = patch(u, body);
    EXPECT_EQ(r.status, 200) << body;
    EXPECT_EQ(r.body, message_body("No changes")) << body;
  }
  EXPECT_EQ(audit_rows(u), "0");
  // The account is looked up even when the body changes nothing, so an unknown id does not get "No
  // changes".
  auto missing = send("PATCH", "/api/v1/admin/users/00000000-0000-0000-0000-000000000002", "{}");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, error_body("User not found"));
}

TEST_F(UserUpdate, AnUnknownTierChangesNothing) {
  auto u = user("tier");
  // Tiers are case-sensitive, so "Pro" is unknown. The valid is_active beside it must not take
  // effect either: the update applies as a whole or not at all.
  auto r = patch(u, R"({"is_active":false,"subscription":"Pro"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, error_body("Internal server error"));
  EXPECT_EQ(column(u, "is_active"), "true");
  EXPECT_EQ(column(u, "subscription"), "free");
  EXPECT_EQ(audit_rows(u), "0");
  EXPECT_EQ(patch(u, R"({"is_active":"no"})").status, 422);
}

TEST_F(UserUpdate, DeactivationEndsRefreshTokensAndSessions) {
  auto u = user("deact");
  auto keep = user("keep");
  // A second user with the same token and session shows that only the deactivated account loses
  // them.
  for (const auto* x : {&u, &keep})
    exec("INSERT INTO refresh_tokens (user_id, token_hash, expires_at) VALUES ('" + x->id.to_string() +
         "', 'h', NOW() + INTERVAL '1 day')");
  auto& valkey = h().state().valkey;
  auto sid = h().run(session::create_session(valkey, u.id, u.username, u.email));
  ASSERT_TRUE(sid);
  auto kept = h().run(session::create_session(valkey, keep.id, keep.username, keep.email));
  ASSERT_TRUE(kept);

  // Activating (or leaving the flag alone) keeps them.
  ASSERT_EQ(patch(u, R"({"is_active":true})").status, 200);
  EXPECT_EQ(scalar("SELECT count(*) FROM refresh_tokens WHERE user_id = '" + u.id.to_string() + "'"), "1");

  ASSERT_EQ(patch(u, R"({"is_active":false})").status, 200);
  EXPECT_EQ(scalar("SELECT count(*) FROM refresh_tokens WHERE user_id = '" + u.id.to_string() + "'"), "0");
  auto gone = h().run(session::get_session(valkey, *sid));
  // The outer result says that the lookup worked, the inner one that no session is left.
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  // Nobody else's.
  EXPECT_EQ(scalar("SELECT count(*) FROM refresh_tokens WHERE user_id = '" + keep.id.to_string() + "'"), "1");
  auto still = h().run(session::get_session(valkey, *kept));
  ASSERT_TRUE(still);
  EXPECT_TRUE(*still);
  // The ban columns are the ban's alone.
  EXPECT_EQ(scalar("SELECT coalesce(platform_banned_at::text, '-') FROM users WHERE id = '" + u.id.to_string() + "'"),
            "-");
}

}  // namespace
