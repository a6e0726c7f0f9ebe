// Platform ban and unban: the texts, the ban state, the refresh tokens and
// login sessions the ban ends, and the audit rows.
#include <gtest/gtest.h>

#include <string>

#include "domains/accounts/session.hpp"
#include "domains/admin/fixture.hpp"

using namespace davrel;
using davrel::test::AdminTest;
using davrel::test::TestUser;

namespace {

// Sends the ban and unban routes as the test's administrator, then reads the outcome back with SQL
// and through the session store. The helpers turn the account's flags, its refresh tokens and its
// audit rows into strings, so that one comparison covers several columns. Every helper filters on
// one user id, because the tests of the suite share a database and each works on users it has just
// made. Refused calls are checked the same way, to show that they left state, tokens and audit as
// they were.
class PlatformBan : public AdminTest {
 protected:
  // The default body is an empty object, which bans without a reason.
  http::Response ban(const TestUser& u, const std::string& body = "{}") {
    return send("POST", "/api/v1/admin/users/" + u.id.to_string() + "/ban", body);
  }
  http::Response unban(const TestUser& u) { return send("DELETE", "/api/v1/admin/users/" + u.id.to_string() + "/ban"); }
  // Gives "active banned reason", so "false true spam" is an inactive account banned for spam. The
  // coalesce is needed because joining with a NULL would make the whole string NULL; it also keeps
  // a missing reason apart from an empty one.
  std::string state_of(const TestUser& u) {
    return scalar("SELECT is_active::text || ' ' || (platform_banned_at IS NOT NULL)::text || ' ' || "
                  "coalesce(platform_ban_reason, '<null>') FROM users WHERE id = '" +
                  u.id.to_string() + "'");
  }
  // Each row gets the same hash, so calling this twice for one user relies on token_hash not being
  // unique.
  void add_refresh_token(const TestUser& u) {
    exec("INSERT INTO refresh_tokens (user_id, token_hash, expires_at) VALUES ('" + u.id.to_string() +
         "', 'h', NOW() + INTERVAL '1 day')");
  }
  std::string refresh_tokens(const TestUser& u) {
    return scalar("SELECT count(*) FROM refresh_tokens WHERE user_id = '" + u.id.to_string() + "'");
  }
  // Joins the rows oldest first with "; ", each as action, actor and metadata. string_agg gives
  // NULL when there are no rows, which the outer coalesce turns into an empty string.
  std::string audits(const TestUser& u) {
    return scalar("SELECT coalesce(string_agg(action_type || ' ' || actor_id::text || ' ' || "
                  "coalesce(metadata::text, '<null>'), '; ' ORDER BY created_at), '') FROM audit_log "
                  "WHERE target_type = 'user' AND target_id = '" +
                  u.id.to_string() + "'");
  }
};

TEST_F(PlatformBan, BanEndsTokensAndSessionsAndUnbanReactivates) {
  auto u = user("ban");
  auto other = user("bystander");
  add_refresh_token(u);
  add_refresh_token(u);
  add_refresh_token(other);
  auto& valkey = h().state().valkey;
  auto s1 = h().run(session::create_session(valkey, u.id, u.username, u.email));
  auto s2 = h().run(session::create_session(valkey, u.id, u.username, u.email));
  auto s3 = h().run(session::create_session(valkey, other.id, other.username, other.email));
  // The ids are dereferenced from here on, so a failed creation has to end the test.
  ASSERT_TRUE(s1 && s2 && s3);
  // A signed-out session leaves its id in the set: the wipe passes over it.
  ASSERT_TRUE(h().run(session::delete_session(valkey, *s2)));

  // The extra member is ignored: the audit row compared at the end holds the reason alone.
  auto r = ban(u, R"({"reason":"spam","extra":1})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, message_body("User banned from platform"));
  EXPECT_EQ(state_of(u), "false true spam");
  EXPECT_EQ(refresh_tokens(u), "0");
  EXPECT_EQ(refresh_tokens(other), "1");
  // The result has two layers: the outer one tells that the lookup worked, the inner one whether a
  // session was found. Asserting the outer one first keeps a store error from passing as an ended
  // session.
  auto gone = h().run(session::get_session(valkey, *s1));
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  auto kept = h().run(session::get_session(valkey, *s3));
  ASSERT_TRUE(kept);
  EXPECT_TRUE(*kept);

  // A second ban is refused and must not overwrite the first reason, so the state still ends in
  // spam.
  auto again = ban(u, R"({"reason":"other"})");
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, error_body("User not found or already banned"));
  EXPECT_EQ(state_of(u), "false true spam");

  auto lifted = unban(u);
  ASSERT_EQ(lifted.status, 200) << lifted.body;
  EXPECT_EQ(lifted.body, message_body("User unbanned"));
  // Unbanning clears the ban time and the reason as well as setting the active flag.
  EXPECT_EQ(state_of(u), "true false <null>");
  auto twice = unban(u);
  EXPECT_EQ(twice.status, 404);
  EXPECT_EQ(twice.body, error_body("User not found or not banned"));

  const std::string actor = admin().id.to_string();
  // Just two rows: the repeated ban and the repeated unban, both answered 404, wrote none. The
  // unban row has no metadata at all, unlike a ban without a reason, which records a JSON null.
  EXPECT_EQ(audits(u), "platform_ban_user " + actor + R"( {"reason": "spam"}; platform_unban_user )" + actor + " <null>");
}

TEST_F(PlatformBan, ReasonsAsSent) {
  struct Case {
    std::string body;
    std::string stored;
    std::string metadata;
  };
  // An absent reason and a null one both store NULL, while an empty string stays an empty string.
  // The last case sends the body as an array, and its spaces are kept untrimmed.
  for (const auto& c : {Case{"{}", "<null>", R"({"reason": null})"}, Case{R"({"reason":null})", "<null>", R"({"reason": null})"},
                        Case{R"({"reason":""})", "", R"({"reason": ""})"}, Case{R"([" spaced "])", " spaced ", R"({"reason": " spaced "})"}}) {
    // Each case needs a new user, since banning the same one again would answer 404.
    auto u = user("why");
    ASSERT_EQ(ban(u, c.body).status, 200) << c.body;
    EXPECT_EQ(state_of(u), "false true " + c.stored) << c.body;
    EXPECT_EQ(scalar("SELECT metadata::text FROM audit_log WHERE target_id = '" + u.id.to_string() + "'"), c.metadata);
  }
}

TEST_F(PlatformBan, RefusalsChangeNothing) {
  auto self = send("POST", "/api/v1/admin/users/" + admin().id.to_string() + "/ban", "{}");
  EXPECT_EQ(self.status, 400);
  EXPECT_EQ(self.body, error_body("Cannot ban yourself"));
  EXPECT_EQ(state_of(admin()), "true false <null>");
  // The body is decoded before the handler's own test.
  auto no_json = h().call("POST", "/api/v1/admin/users/" + admin().id.to_string() + "/ban", h().bearer(admin()), "{}");
  // Same target and body as the self-ban above, but sent with call instead of call_json: the media
  // type is refused with 415 before the 400 can arise.
  EXPECT_EQ(no_json.status, 415);

  auto missing = send("POST", "/api/v1/admin/users/00000000-0000-0000-0000-000000000003/ban", "{}");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, error_body("User not found or already banned"));
  auto u = user("nb");
  EXPECT_EQ(unban(u).status, 404);
  EXPECT_EQ(ban(u, R"({"reason":5})").status, 422);
  // A reason over 4000 bytes: refused before the ban, so the account keeps
  // its refresh tokens.
  add_refresh_token(u);
  // One byte over the limit; the raw string opens the JSON and the last literal closes it.
  auto long_reason = ban(u, R"({"reason":")" + std::string(4001, 'r') + "\"}");
  EXPECT_EQ(long_reason.status, 400);
  EXPECT_EQ(long_reason.body, error_body("Reason must be at most 4000 characters"));
  EXPECT_EQ(refresh_tokens(u), "1");
  EXPECT_EQ(state_of(u), "true false <null>");
  // Neither the refused unban nor the two refused bans of this user left an audit row.
  EXPECT_EQ(audits(u), "");

  // Exactly 4000 is still accepted, and the stored length shows that nothing was cut off.
  ASSERT_EQ(ban(u, R"({"reason":")" + std::string(4000, 'r') + "\"}").status, 200);
  EXPECT_EQ(scalar("SELECT length(platform_ban_reason) FROM users WHERE id = '" + u.id.to_string() + "'"), "4000");
}

TEST_F(PlatformBan, UnbanDoesNotTouchADeactivatedAccountNeverBanned) {
  auto u = user("deac");
  // Set by SQL so that the account is inactive without a ban time.
  exec("UPDATE users SET is_active = false WHERE id = '" + u.id.to_string() + "'");
  EXPECT_EQ(unban(u).status, 404);
  // Unban goes by the ban time, not by the active flag; otherwise it would switch this account
  // back on.
  EXPECT_EQ(state_of(u), "false false <null>");
}

}  // namespace
