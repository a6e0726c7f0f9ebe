// The invite routes: permission and check order, the code, expiry and use
// limits, acceptance as one transaction (concurrent accepts, existing
// members), bans, and drawing a new code after a collision.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <atomic>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/logging.hpp"
#include "domains/roles/fixture.hpp"
#include "domains/roles/rules.hpp"
#include "domains/roles/store.hpp"

using namespace davrel;
using davrel::test::TestUser;

namespace {

// Wraps the invite routes. Creating, listing and deleting go through the vantle's slug, while
// accepting needs nothing but the code.
class Invites : public test::RolesTest {
 protected:
  std::string base(const Vantle& v) { return "/api/v1/vantles/" + v.slug + "/invites"; }
  // Creates an invite and answers its code.
  std::string invite(const Vantle& v, const TestUser& by, const std::string& body = "{}") {
    auto r = send("POST", base(v), by, body);
    EXPECT_EQ(r.status, 201) << r.body;
    // The check above does not stop the function, so a refused creation answers an empty code
    // instead of looking for one in an error body.
    if (r.status != 201) return {};
    return std::string(json(r).at("code").as_string());
  }
  http::Response accept(const std::string& code, const TestUser& u) {
    return call("POST", "/api/v1/invites/" + code, u);
  }
  // Answers the stored count as text, which is why the tests compare it with strings such as "1".
  std::string uses(const std::string& code) { return scalar("SELECT uses FROM invites WHERE code = '" + code + "'"); }
};

TEST_F(Invites, PermissionAndCreation) {
  auto owner = user("own");
  auto v = vantle(owner);
  auto inviter = user("inv");
  auto plain = user("pl");
  add_member(v, inviter);
  add_member(v, plain);
  grant(v, inviter, perms::INVITE_MEMBERS);
  // Broad rights, but not the one needed: neither MANAGE_VANTLE nor MANAGE_ROLES stands in for
  // INVITE_MEMBERS.
  grant(v, plain, perms::MANAGE_VANTLE | perms::MANAGE_ROLES, 100);
  const auto refused = error_body("Requires INVITE_MEMBERS permission");
  EXPECT_EQ(call("GET", base(v), plain).body, refused);
  EXPECT_EQ(send("POST", base(v), plain, "{}").body, refused);
  // The random id matches no invite, so the permission message shows that the caller is checked
  // before the invite is looked up.
  EXPECT_EQ(call("DELETE", base(v) + "/" + Uuid::random_v4().to_string(), plain).body, refused);
  EXPECT_EQ(send("POST", "/api/v1/vantles/nope-nope/invites", plain, "{}").body, error_body("Vantle not found"));
  // 2147483648 is one more than a signed 32-bit integer holds. The caller lacks the permission as
  // well, so the 422 shows that the body is validated before the permission.
  EXPECT_EQ(send("POST", base(v), plain, R"({"max_uses":2147483648})").status, 422);

  auto r = send("POST", base(v), inviter, "{}");
  ASSERT_EQ(r.status, 201) << r.body;
  auto o = json(r).as_object();
  const std::string code(o.at("code").as_string());
  ASSERT_EQ(code.size(), 8u);
  for (char c : code) EXPECT_NE(roles::rules::kInviteAlphabet.find(c), std::string_view::npos) << code;
  EXPECT_EQ(o.at("uses").as_int64(), 0);
  EXPECT_TRUE(o.at("max_uses").is_null());
  EXPECT_TRUE(o.at("expires_at").is_null());
  EXPECT_EQ(std::string(o.at("created_by").as_string()), inviter.id.to_string());

  invite(v, owner, R"({"max_uses":5,"expires_in_hours":24})");
  auto list = call("GET", base(v), inviter);
  ASSERT_EQ(list.status, 200);
  auto rows = json(list);
  ASSERT_EQ(rows.as_array().size(), 2u);
  auto newest = rows.as_array()[0].as_object();
  EXPECT_EQ(newest.at("max_uses").as_int64(), 5);
  auto expiry = parse_rfc3339(std::string(newest.at("expires_at").as_string()));
  ASSERT_TRUE(expiry);
  EXPECT_NEAR(std::chrono::duration<double>(*expiry - now()).count(), 24 * 3600, 60);
  // The older invite comes second, and its entry must equal the creation reply exactly, including
  // the order of the fields.
  EXPECT_EQ(boost::json::serialize(rows.as_array()[1]), r.body);
}

TEST_F(Invites, ExpiryOutOfRangeStoresNothing) {
  auto owner = user("own");
  auto v = vantle(owner);
  // The first two are the limits of a signed 64-bit integer. 2562047788015 hours still fit one as
  // milliseconds but overflow as microseconds. The last two are about 342 years ahead and 354
  // back, more than the 292 or so that 64-bit nanoseconds span on either side of zero.
  for (const std::string hours : {"9223372036854775807", "-9223372036854775808", "2562047788015", "3000000",
                                  "-3100000"}) {
    SCOPED_TRACE(hours);
    EXPECT_EQ(send("POST", base(v), owner, R"({"expires_in_hours":)" + hours + "}").body,
              error_body("expires_in_hours is out of range"));
  }
  EXPECT_EQ(scalar("SELECT count(*) FROM invites WHERE vantle_id = '" + v.id + "'"), "0");
  // Two hundred years ahead still fits.
  EXPECT_EQ(send("POST", base(v), owner, R"({"expires_in_hours":1753200})").status, 201);
  // Reading the list back shows that so distant a date can be rendered as well as stored.
  EXPECT_EQ(call("GET", base(v), owner).status, 200);
}

TEST_F(Invites, AcceptChecksInOrder) {
  auto owner = user("own");
  auto v = vantle(owner, false);
  auto ann = user("ann");
  auto bob = user("bob");
  auto cid = user("cid");

  // Zero hours means the invite expires at the moment it is made, so it has run out by the time it
  // is accepted. Creation refuses neither this, nor a negative expiry, nor a limit of zero uses.
  auto expired = invite(v, owner, R"({"expires_in_hours":0})");
  auto past = invite(v, owner, R"({"expires_in_hours":-5})");
  auto none = invite(v, owner, R"({"max_uses":0})");
  auto once = invite(v, owner, R"({"max_uses":1})");
  EXPECT_EQ(accept(expired, ann).body, error_body("Invite has expired"));
  // The owner is already a member but hears about the expiry, so expiry is checked before
  // membership.
  EXPECT_EQ(accept(past, owner).body, error_body("Invite has expired"));
  EXPECT_EQ(accept(none, ann).body, error_body("Invite has reached maximum uses"));
  EXPECT_EQ(accept("nOPE1234", ann).body, error_body("Invite not found or expired"));
  // Swaps the case of each letter to show that codes are case-sensitive. Digits stay as they are,
  // so a code made of digits alone would come out unchanged, hence the comparison before the
  // check.
  std::string flipped = once;
  for (auto& c : flipped) c = std::isupper(static_cast<unsigned char>(c)) ? std::tolower(c) : std::toupper(c);
  if (flipped != once) EXPECT_EQ(accept(flipped, ann).body, error_body("Invite not found or expired"));

  // A private vantle admits by invite; members get 409 without a use.
  auto r = accept(once, ann);
  EXPECT_EQ(r.body, R"({"message":"Joined vantle via invite","vantle_slug":")" + v.slug + "\"}");
  EXPECT_TRUE(is_member(v, ann));
  EXPECT_EQ(accept(once, bob).body, error_body("Invite has reached maximum uses"));
  // The invite is used up by now, yet ann is told she is a member, so membership is checked before
  // the use limit.
  EXPECT_EQ(accept(once, ann).body, error_body("Already a member"));
  EXPECT_EQ(uses(once), "1");
  auto open = invite(v, owner);
  EXPECT_EQ(accept(open, owner).body, error_body("Already a member"));
  EXPECT_EQ(uses(open), "0");

  // Banned: refused while the ban lasts, admitted after it expired.
  h().db().exec("INSERT INTO vantle_bans (vantle_id, user_id, banned_by) VALUES ('" + v.id + "', '" +
                cid.id.to_string() + "', '" + owner.id.to_string() + "')");
  EXPECT_EQ(accept(open, cid).body, error_body("You are banned from this vantle"));
  // Moves the expiry into the past instead of waiting for it; the ban row itself stays.
  h().db().exec("UPDATE vantle_bans SET expires_at = NOW() - interval '1 second' WHERE user_id = '" +
                cid.id.to_string() + "'");
  EXPECT_EQ(accept(open, cid).status, 200);
  // One use, from cid's success; the refusals of the owner and of the banned cid spent nothing.
  EXPECT_EQ(uses(open), "1");
}

// The code admits whoever holds it, so the request's span never shows it.
TEST_F(Invites, TheCodeNeverReachesALogLine) {
  auto owner = user("own");
  auto v = vantle(owner, false);
  auto code = invite(v, owner);
  ASSERT_FALSE(code.empty());

  std::ostringstream captured;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(captured);
  auto span = logging::get(logging::kSpanTarget);
  const auto level = span->level();
  // Flushed before the sink is attached and again before it is removed, so that the captured text
  // belongs to the two requests between them.
  logging::flush();
  span->sinks().push_back(sink);
  span->set_level(spdlog::level::debug);
  // The statuses are stored and checked later. Leaving the test early here would keep a changed
  // level and a sink that writes to a destroyed stream on the shared logger.
  const int accepted = accept(code, user("ann")).status;
  // An unknown code that contains the real one, so a log line for the failed request would give it
  // away just the same.
  const int unknown = call("POST", "/api/v1/invites/" + code + "x", user("bob")).status;
  logging::flush();
  span->sinks().pop_back();
  span->set_level(level);

  EXPECT_EQ(accepted, 200);
  EXPECT_EQ(unknown, 404);
  const std::string text = captured.str();
  // Proves that a request line was captured at all; without it, the search for the code below
  // would pass on empty output.
  EXPECT_NE(text.find("uri=/api/v1/invites/[redacted] "), std::string::npos) << text;
  EXPECT_EQ(text.find(code), std::string::npos) << text;
}

TEST_F(Invites, ConcurrentAcceptsNeverExceedTheLimit) {
  auto owner = user("own");
  auto v = vantle(owner);
  auto code = invite(v, owner, R"({"max_uses":3})");
  std::vector<TestUser> users;
  for (int i = 0; i < 10; ++i) users.push_back(user("race"));
  // Sized before the threads start, so each writes its own element and the vector never
  // reallocates under them.
  std::vector<http::Response> replies(users.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < users.size(); ++i)
    threads.emplace_back([&, i] { replies[i] = accept(code, users[i]); });
  for (auto& t : threads) t.join();
  int ok = 0;
  for (const auto& r : replies) {
    if (r.status == 200) {
      ++ok;
    } else {
      EXPECT_EQ(r.body, error_body("Invite has reached maximum uses"));
    }
  }
  EXPECT_EQ(ok, 3);
  EXPECT_EQ(uses(code), "3");
  // Three who got in, plus the owner.
  EXPECT_EQ(scalar("SELECT count(*) FROM vantle_members WHERE vantle_id = '" + v.id + "'"), "4");

  // One user racing themselves joins once and spends one use.
  auto again = invite(v, owner);
  auto solo = user("solo");
  std::vector<http::Response> mine(6);
  threads.clear();
  // Here m refers to an element of the vector, so each thread writes to its own reply even though
  // the capture is by reference.
  for (auto& m : mine) threads.emplace_back([&] { m = accept(again, solo); });
  for (auto& t : threads) t.join();
  int joined = 0;
  for (const auto& r : mine) {
    if (r.status == 200) ++joined;
    else EXPECT_EQ(r.body, error_body("Already a member"));
  }
  EXPECT_EQ(joined, 1);
  EXPECT_EQ(uses(again), "1");
}

TEST_F(Invites, DeleteOnlyThroughItsOwnVantle) {
  auto owner = user("own");
  auto v = vantle(owner);
  auto other = vantle(owner);
  invite(v, owner);
  auto id = scalar("SELECT id FROM invites WHERE vantle_id = '" + v.id + "'");
  // The same user owns both vantles, so the permission passes and the refusal comes from the
  // invite belonging to another vantle.
  EXPECT_EQ(call("DELETE", base(other) + "/" + id, owner).body, error_body("Invite not found"));
  EXPECT_EQ(call("DELETE", base(v) + "/" + id, owner).body, message_body("Invite deleted"));
  EXPECT_EQ(call("DELETE", base(v) + "/" + id, owner).body, error_body("Invite not found"));
}

TEST_F(Invites, ACollidingCodeIsDrawnAgainAtMostThreeTimes) {
  auto owner = user("own");
  auto v = vantle(owner);
  auto taken = invite(v, owner);
  const VantleId vantle_id(*Uuid::parse(v.id));
  auto insert = [&](int collisions) {
    // Shared through a pointer, so the count stays right even if the generator is copied on its
    // way into the store.
    auto calls = std::make_shared<int>(0);
    auto gen = [calls, collisions, taken]() -> std::string {
      // With three collisions, calls 0, 1 and 2 answer the taken code and call 3 draws a fresh
      // one.
      return (*calls)++ < collisions ? taken : roles::rules::generate_invite_code();
    };
    auto r = h().run(roles::store::insert_invite(h().state().db, vantle_id, owner.id, std::nullopt, std::nullopt, gen));
    return std::make_pair(r.has_value(), *calls);
  };
  // The first draw and three more make four calls: three collisions still succeed on the last,
  // while four use up the draws and the insert fails.
  EXPECT_EQ(insert(3), std::make_pair(true, 4));
  EXPECT_EQ(insert(4), std::make_pair(false, 4));
  // The invite that took the code and the one successful insert; the failed attempt left no row.
  EXPECT_EQ(scalar("SELECT count(*) FROM invites WHERE vantle_id = '" + v.id + "'"), "2");
}

}  // namespace
