// The ban routes: permission and check order, what a ban removes, expiry,
// the grace-period check, the realtime notice as a NATS subscriber reads
// it, and a ban racing a join.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "domains/roles/fixture.hpp"
#include "nats/client.hpp"

using namespace davrel;
using davrel::test::TestUser;

namespace {

using namespace boost::asio::experimental::awaitable_operators;

// Wraps the ban routes for the tests: ban and unban go through HTTP as a chosen user, bans_of
// reads the table, and next_message waits on a NATS subscription.
class Bans : public test::RolesTest {
 protected:
  // Ends in a slash because a user id follows; the list route has no trailing slash, so the tests
  // spell that path out.
  std::string base(const Vantle& v) { return "/api/v1/vantles/" + v.slug + "/bans/"; }
  http::Response ban(const Vantle& v, const TestUser& by, const TestUser& who, const std::string& body = "{}") {
    return send("POST", base(v) + who.id.to_string(), by, body);
  }
  http::Response unban(const Vantle& v, const TestUser& by, const TestUser& who) {
    return call("DELETE", base(v) + who.id.to_string(), by);
  }
  // Counts rows whether or not the ban has expired, since the query has no filter on expires_at.
  std::string bans_of(const Vantle& v) {
    return scalar("SELECT count(*) FROM vantle_bans WHERE vantle_id = '" + v.id + "'");
  }
  // Answers none after five seconds without a message, so a missing notice fails the test instead
  // of hanging it.
  std::optional<nats::Message> next_message(nats::Subscription& sub) {
    // The subscription comes in as a parameter, not a capture, so the coroutine frame holds the
    // reference itself and does not depend on the closure object.
    return h().run([](nats::Subscription& s) -> boost::asio::awaitable<std::optional<nats::Message>> {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::seconds(5));
      // The first to finish wins and the other is cancelled: index 0 is the subscription, index 1
      // the timer.
      auto r = co_await (s.next() || timer.async_wait(boost::asio::use_awaitable));
      if (r.index() == 0 && std::get<0>(r)) co_return std::move(*std::get<0>(r));
      co_return std::nullopt;
    }(sub));
  }
};

TEST_F(Bans, PermissionAndTargetChecks) {
  auto owner = user("own");
  auto v = vantle(owner);
  auto mod = user("mod");
  auto admin = user("adm");
  auto plain = user("pl");
  auto target = user("tgt");
  for (const auto* u : {&mod, &admin, &plain, &target}) add_member(v, *u);
  grant(v, mod, perms::BAN_MEMBERS);
  grant(v, admin, perms::ADMINISTRATOR);
  grant(v, plain, perms::KICK_MEMBERS | perms::MANAGE_ROLES, 100);

  const auto refused = error_body("Requires BAN_MEMBERS permission");
  // None of these targets is banned, and two of them have refusals of their own (the owner, the
  // caller). Getting the permission message for all three shows that the permission is checked
  // before the target.
  for (const auto* who : {&owner, &plain, &target}) {
    EXPECT_EQ(ban(v, plain, *who).body, refused);
    EXPECT_EQ(unban(v, plain, *who).body, refused);
  }
  EXPECT_EQ(call("GET", "/api/v1/vantles/" + v.slug + "/bans", plain).body, refused);
  // This caller lacks the permission too, yet hears that the vantle is missing, so the slug is
  // looked up first. The empty id does no harm because the path uses just the slug.
  EXPECT_EQ(ban(Vantle{"", "nope-nope"}, plain, target).body, error_body("Vantle not found"));

  const auto owner_refused = error_body("Cannot ban the vantle owner");
  // The owner is among the callers: banning themselves gives the owner message, not "Cannot ban
  // yourself", which fixes the order of those two checks.
  for (const auto* by : {&owner, &mod, &admin}) EXPECT_EQ(ban(v, *by, owner).body, owner_refused);
  EXPECT_EQ(ban(v, mod, mod).body, error_body("Cannot ban yourself"));
  // No rank rule: a moderator may ban an ADMINISTRATOR holder.
  EXPECT_EQ(ban(v, mod, admin).status, 201);
  // The largest signed 64-bit number: it parses as an integer, but that many hours ahead cannot be
  // held as a date, so it must be refused before anything is written.
  EXPECT_EQ(ban(v, mod, target, R"({"expires_in_hours":9223372036854775807})").body,
            error_body("expires_in_hours is out of range"));
  EXPECT_TRUE(is_member(v, target));
  // The one row is the ban of admin above; the out-of-range attempt on target added none.
  EXPECT_EQ(bans_of(v), "1");
}

TEST_F(Bans, ReasonsOverTheBoundAreRefusedBeforeAnyWrite) {
  auto owner = user("rown");
  auto v = vantle(owner);
  auto target = user("rtgt"), other = user("roth");
  add_member(v, target);
  add_member(v, other);

  // One character over the bound. The next attempt uses exactly 4000, so an off-by-one in either
  // direction fails the test.
  auto r = ban(v, owner, target, R"({"reason":")" + std::string(4001, 'r') + "\"}");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, error_body("Reason must be at most 4000 characters"));
  EXPECT_TRUE(is_member(v, target));
  EXPECT_EQ(bans_of(v), "0");

  EXPECT_EQ(ban(v, owner, other, R"({"reason":")" + std::string(4000, 'r') + "\"}").status, 201);
  EXPECT_EQ(scalar("SELECT length(reason) FROM vantle_bans WHERE vantle_id = '" + v.id + "'"), "4000");
}

TEST_F(Bans, BanRemovesMembershipAndRolesHereOnly) {
  auto owner = user("own");
  auto v = vantle(owner);
  auto elsewhere = vantle(owner);
  auto target = user("tgt");
  add_member(v, target);
  add_member(elsewhere, target);
  grant(v, target, perms::KICK_MEMBERS);
  auto kept = grant(elsewhere, target, perms::KICK_MEMBERS);

  EXPECT_EQ(ban(v, owner, target).status, 201);
  EXPECT_FALSE(is_member(v, target));
  EXPECT_TRUE(is_member(elsewhere, target));
  // The query filters on the user alone, so it spans both vantles: two roles were granted, and the
  // one left must be the role from the other vantle.
  EXPECT_EQ(scalar("SELECT count(*) FROM member_roles WHERE user_id = '" + target.id.to_string() + "'"), "1");
  EXPECT_EQ(scalar("SELECT role_id FROM member_roles WHERE user_id = '" + target.id.to_string() + "'"), kept);

  // The ban keeps the user out until it is lifted; lifting restores nothing.
  EXPECT_EQ(call("POST", "/api/v1/vantles/" + v.slug + "/join", target).body,
            error_body("You are banned from this vantle"));
  EXPECT_EQ(ban(v, owner, target).body, error_body("User is already banned"));
  EXPECT_EQ(unban(v, owner, target).body, message_body("User unbanned"));
  // Lifting a ban deletes the ban but does not bring the membership back; the user would have to
  // join again.
  EXPECT_FALSE(is_member(v, target));
  EXPECT_EQ(unban(v, owner, target).body, error_body("Ban not found"));
  // The target is no longer a member here, so this also shows that a ban needs no membership and
  // that a lifted one leaves nothing behind to block it.
  EXPECT_EQ(ban(v, owner, target).status, 201);

  // A user who never joined can be banned ahead; an unknown id stores nothing.
  auto stranger = user("str");
  EXPECT_EQ(ban(v, owner, stranger).body, message_body("User banned"));
  // A random id matches no user, so the insert cannot succeed. The count below stays at two:
  // target and stranger.
  EXPECT_EQ(ban(v, owner, TestUser{UserId(Uuid::random_v4()), "", ""}).status, 500);
  EXPECT_EQ(bans_of(v), "2");
}

TEST_F(Bans, ExpiryAndTheList) {
  auto owner = user("own");
  auto v = vantle(owner);
  auto forever = user("for");
  auto day = user("day");
  auto past = user("past");
  for (const auto* u : {&forever, &day, &past}) add_member(v, *u);
  // The order of these three bans matters: the list is newest first, so past lands at index 0, day
  // at 1 and forever at 2.
  ASSERT_EQ(ban(v, owner, forever).status, 201);
  ASSERT_EQ(ban(v, owner, day, R"({"reason":"spam","expires_in_hours":24})").status, 201);
  // Negative hours are accepted and give a ban that had already run out an hour before it was
  // made. It still removes the membership and still shows in the list.
  ASSERT_EQ(ban(v, owner, past, R"({"expires_in_hours":-1})").status, 201);

  auto r = call("GET", "/api/v1/vantles/" + v.slug + "/bans", owner);
  ASSERT_EQ(r.status, 200);
  auto rows = json(r);
  const auto& list = rows.as_array();
  ASSERT_EQ(list.size(), 3u);
  // Newest first, with each user's name.
  EXPECT_EQ(std::string(list[0].at("username").as_string()), past.username);
  EXPECT_EQ(std::string(list[1].at("reason").as_string()), "spam");
  auto expiry = parse_rfc3339(std::string(list[1].at("expires_at").as_string()));
  ASSERT_TRUE(expiry);
  // 24 hours are 86400 seconds; the 60 seconds of tolerance cover the time between the ban and
  // this check.
  EXPECT_NEAR(std::chrono::duration<double>(*expiry - now()).count(), 24 * 3600, 60);
  EXPECT_TRUE(list[2].at("reason").is_null());
  EXPECT_TRUE(list[2].at("expires_at").is_null());
  EXPECT_EQ(std::string(list[2].at("banned_by").as_string()), owner.id.to_string());

  // An expired ban no longer keeps the user out, but still blocks a new ban.
  EXPECT_FALSE(is_member(v, past));
  EXPECT_EQ(call("POST", "/api/v1/vantles/" + v.slug + "/join", past).status, 200);
  EXPECT_EQ(ban(v, owner, past).body, error_body("User is already banned"));
  // The counterpart to past: this ban has most of its 24 hours left, so the join is still refused.
  EXPECT_EQ(call("POST", "/api/v1/vantles/" + v.slug + "/join", day).status, 403);
}

// The donor's 1000 bytes cover the 600 in use until the ban deletes the member row. Nothing is
// then left to cover them, so the whole 600 becomes the overage.
TEST_F(Bans, TheLostContributionOpensAGracePeriod) {
  auto owner = user("own");
  auto v = vantle(owner);
  auto donor = user("don");
  h().db().exec("INSERT INTO vantle_members (vantle_id, user_id, storage_contributed) VALUES ('" + v.id + "', '" +
                donor.id.to_string() + "', 1000)");
  h().db().exec("UPDATE vantles SET storage_used = 600 WHERE id = '" + v.id + "'");
  // The coalesce turns "no open row" into a visible marker, so a missing grace period cannot be
  // confused with an empty value.
  const auto open = "SELECT coalesce((SELECT overage_bytes::text FROM storage_grace_periods WHERE vantle_id = '" +
                    v.id + "' AND resolved = false), '<none>')";
  EXPECT_EQ(scalar(open), "<none>");
  EXPECT_EQ(ban(v, owner, donor).status, 201);
  EXPECT_EQ(scalar(open), "600");
}

TEST_F(Bans, TheNoticeReachesNatsAfterTheBan) {
  auto owner = user("own");
  auto v = vantle(owner);
  auto mod = user("mod");
  auto target = user("tgt");
  add_member(v, mod);
  add_member(v, target);
  grant(v, mod, perms::BAN_MEMBERS);
  auto sub = h().run(h().state().nats.subscribe("orvo.system.vantle." + v.id + ".>"));
  ASSERT_TRUE(sub) << sub.error().message;
  // NATS does not replay to late subscribers, so the subscription must have reached the server
  // before the ban publishes; otherwise the notice could be lost and the wait below would time
  // out.
  ASSERT_TRUE(h().run(h().state().nats.flush()));

  ASSERT_EQ(ban(v, mod, target).status, 201);
  auto m = next_message(*sub);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->subject, "orvo.system.vantle." + v.id + ".ban");
  // Compared as raw text, so the order of the keys is part of what subscribers are promised, not
  // just the values.
  EXPECT_EQ(m->data, R"({"type":"system","vantle_id":")" + v.id +
                         R"(","event":"member_banned","data":{"banned_by":")" + mod.id.to_string() +
                         R"(","user_id":")" + target.id.to_string() + "\"}}");
  // A refused ban publishes nothing.
  EXPECT_EQ(ban(v, mod, target).status, 409);
  EXPECT_EQ(unban(v, mod, target).status, 200);
  ASSERT_EQ(ban(v, mod, target).status, 201);
  // The unban came between the two bans, so a notice of its own under this pattern would arrive
  // here first and fail the comparison.
  auto again = next_message(*sub);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->data, m->data);
}

// Either order is allowed. If the join wins it answers 200 and the ban then removes the member; if
// the ban wins the join answers 403. Both must end with the user outside.
TEST_F(Bans, ABanRacingAJoinNeverLeavesABannedMember) {
  auto owner = user("own");
  auto v = vantle(owner);
  auto code_reply = send("POST", "/api/v1/vantles/" + v.slug + "/invites", owner, "{}");
  ASSERT_EQ(code_reply.status, 201);
  const std::string code(json(code_reply).at("code").as_string());
  for (int i = 0; i < 24; ++i) {
    auto u = user("racer");
    // Odd rounds join by invite and even ones by the join route, twelve each, because both ways in
    // have to hold against a ban.
    const bool by_invite = i % 2 == 1;
    // Each thread writes one of these, and they are read after both threads are joined, so they
    // need no lock.
    http::Response joined, banned;
    std::thread a([&] {
      joined = by_invite ? call("POST", "/api/v1/invites/" + code, u)
                         : call("POST", "/api/v1/vantles/" + v.slug + "/join", u);
    });
    std::thread b([&] { banned = ban(v, owner, u); });
    a.join();
    b.join();
    ASSERT_EQ(banned.status, 201) << banned.body;
    EXPECT_TRUE(joined.status == 200 || joined.status == 403) << joined.status << joined.body;
    EXPECT_FALSE(is_member(v, u)) << "round " << i << ": " << joined.body;
  }
}

}  // namespace
