// Kicking, muting and unmuting: permission and rank rules, what is stored,
// and the realtime notices a real NATS subscriber receives.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "domains/vantles/fixture.hpp"
#include "nats/client.hpp"

using namespace davrel;
using davrel::test::TestUser;
using davrel::test::VantlesTest;

namespace {

using namespace boost::asio::experimental::awaitable_operators;

// The next notice, or none within `wait`.
std::optional<nats::Message> next_notice(test::AppHarness& h, nats::Subscription& sub,
                                         std::chrono::milliseconds wait = std::chrono::seconds(5)) {
  // The coroutine takes the subscription by reference, which holds good because `run` hands back a
  // value and so has finished the coroutine before this function returns. Passing it and `w` as
  // parameters, not captures, keeps them in the coroutine's own frame.
  return h.run(
      [](nats::Subscription& s, std::chrono::milliseconds w) -> boost::asio::awaitable<std::optional<nats::Message>> {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, w);
        // `||` waits on both at once and cancels the loser, so a late notice cannot complete a
        // read nobody waits for any more. The result is a variant: index 0 if `next` won, index 1
        // if the timer did.
        auto r = co_await (s.next() || timer.async_wait(boost::asio::use_awaitable));
        // Both tests are needed: index 0 says the read came first, but that read can itself be
        // empty, and dereferencing it then would be undefined.
        if (r.index() == 0 && std::get<0>(r)) co_return std::move(*std::get<0>(r));
        co_return std::nullopt;
      }(sub, wait));
}

// The cast is built around rank. `mod` and `peer` stand level at 5, `target` is just below at 4,
// `plain` is a member without roles, `outsider` never joins, and `owner` holds no role at all.
// Tests read notices from the one subscription in the order they were published, so a test that
// skips one shifts all its later checks.
class ModerationTest : public VantlesTest {
 protected:
  void SetUp() override {
    owner = user("mo");
    mod = user("mod");
    peer = user("peer");
    target = user("tgt");
    plain = user("plain");
    outsider = user("out");
    id = create_vantle(owner, slug);
    // These four plus the owner make the five members the refusal test counts at its end.
    for (const auto* u : {&mod, &peer, &target, &plain}) ASSERT_EQ(join(slug, *u).status, 200);
    namespace p = access::permissions;
    // `mod` gets two roles on purpose: the permissions sit at rank 5 and an empty role at rank 1.
    // Kicking `target` (rank 4) succeeds, so the highest role must count, not the last one
    // granted.
    grant(id, mod, p::KICK_MEMBERS | p::MUTE_MEMBERS, 5);
    grant(id, mod, 0, 1);
    // Level with `mod` but without permissions: this serves both the equal-rank refusal and the
    // refused unmute.
    grant(id, peer, 0, 5);
    // MANAGE_VANTLE does not include muting, so `target` is refused when it tries to mute `plain`,
    // although it outranks it.
    grant(id, target, p::MANAGE_VANTLE, 4);
    // The trailing `>` matches whatever tokens follow, so kick, mute and unmute notices all arrive
    // here in one sequence. The id in the subject keeps out notices about other vantles.
    auto s = h().run(h().state().nats.subscribe("orvo.system.vantle." + id + ".>"));
    ASSERT_TRUE(s) << s.error().message;
    sub = std::move(*s);
    // Core NATS delivers only to subscriptions the server already knows. Without the flush, the
    // first action could publish before the subscription is registered, and its notice would be
    // lost.
    ASSERT_TRUE(h().run(h().state().nats.flush()));
  }

  // An absent body and an empty object are different requests: with `nullopt` nothing is sent as
  // JSON, which mute answers with 415, while "{}" is accepted.
  http::Response act(const std::string& action, const TestUser& by, const std::string& who,
                     std::optional<std::string> body = std::nullopt) {
    std::string target_path = "/api/v1/vantles/" + slug + "/" + action + "/" + who;
    if (body) return h().call_json("POST", target_path, *body, h().bearer(by));
    return h().call("POST", target_path, h().bearer(by));
  }
  std::string member_row(const TestUser& u, const std::string& what) {
    return scalar("SELECT coalesce((SELECT " + what + " FROM vantle_members WHERE vantle_id = '" + id +
                  "' AND user_id = '" + u.id.to_string() + "')::text, '<none>')");
  }

  // The notice on "orvo.system.vantle.{id}.{action}", with exactly `json`.
  void expect_notice(const std::string& action, const std::string& json) {
    // Takes the notice off the subscription, so calls must follow the order of the actions. The
    // ASSERT below ends this helper only; the calling test goes on.
    auto m = next_notice(h(), sub);
    ASSERT_TRUE(m) << "no notice for " << action;
    EXPECT_EQ(m->subject, "orvo.system.vantle." + id + "." + action);
    EXPECT_EQ(m->data, json);
  }
  // `data` is inserted as raw JSON, without quotes. The result is compared as text, so the order
  // of the keys matters as well as their values.
  std::string notice(const std::string& event, const std::string& data) {
    return R"({"type":"system","vantle_id":")" + id + R"(","event":")" + event + R"(","data":)" + data + "}";
  }

  // GoogleTest builds a new fixture object for each test, so the initializer of `slug` runs again
  // and yields mod-1, mod-2 and so on within one process.
  static inline int counter = 0;
  const std::string slug = "mod-" + std::to_string(++counter);
  TestUser owner, mod, peer, target, plain, outsider;
  std::string id;
  nats::Subscription sub;
};

}  // namespace

// Walks the refusals in one go, then looks once at the table and once at the subscription. A
// refusal that had written or published something would show up there, whichever case caused it.
TEST_F(ModerationTest, RefusalsChangeNothingAndPublishNothing) {
  const std::string none = "{}";
  struct Case {
    std::string action;
    const TestUser* by;
    std::string who;
    int status;
    std::string error;
  };
  const std::string not_member = "User is not a member of this vantle";
  // Several rows also fix the order of the checks. The owner kicking itself gets the "yourself"
  // answer, not the one about the owner, and an outsider acting on a member gets 403 before any
  // rank is compared. `mod` against `peer` is 5 against 5, which shows that an equal rank is not
  // enough.
  const std::vector<Case> cases = {
      {"kick", &plain, target.id.to_string(), 403, "Insufficient permissions"},
      {"mute", &target, plain.id.to_string(), 403, "Insufficient permissions"},
      {"unmute", &peer, plain.id.to_string(), 403, "Insufficient permissions"},
      {"kick", &outsider, target.id.to_string(), 403, "Insufficient permissions"},
      {"kick", &owner, owner.id.to_string(), 400, "Cannot kick yourself"},
      {"mute", &owner, owner.id.to_string(), 400, "Cannot mute yourself"},
      {"kick", &mod, owner.id.to_string(), 403, "Cannot kick the vantle owner"},
      {"mute", &mod, owner.id.to_string(), 403, "Cannot mute the vantle owner"},
      {"kick", &mod, outsider.id.to_string(), 404, not_member},
      {"mute", &mod, outsider.id.to_string(), 404, not_member},
      {"unmute", &mod, outsider.id.to_string(), 404, not_member},
      {"kick", &mod, peer.id.to_string(), 403, "Cannot kick a member with a higher or equal role"},
      {"mute", &mod, plain.id.to_string(), 400, "Invalid mute duration"},  // body below
  };
  for (const auto& c : cases) {
    // Kick and unmute go out without a body. Mute needs one, or the 415 for a missing body would
    // hide the rule under test. The large duration is the maximum of a signed 64-bit integer, so
    // adding it to the current time cannot be represented.
    std::optional<std::string> body;
    if (c.action == "mute")
      body = c.error == "Invalid mute duration" ? R"({"duration_minutes":9223372036854775807})" : none;
    auto r = act(c.action, *c.by, c.who, body);
    EXPECT_EQ(r.status, c.status) << c.action << " by " << c.by->username;
    EXPECT_EQ(r.body, error_body(c.error)) << c.action << " by " << c.by->username;
  }
  // Durations whose end no timestamptz can hold.
  for (const std::string d : {"-9223372036854775808", "200000000000", "-5000000000"}) {
    // The three values fail in different ways: the smallest 64-bit integer overflows,
    // 200,000,000,000 minutes is about 380,000 years ahead, past the last timestamptz year 294276,
    // and -5,000,000,000 is about 9,500 years back, before its start in 4713 BC.
    auto r = act("mute", mod, plain.id.to_string(), R"({"duration_minutes":)" + d + "}");
    EXPECT_EQ(r.body, error_body("Invalid mute duration")) << d;
  }
  EXPECT_EQ(h().call("POST", "/api/v1/vantles/nowhere/kick/" + target.id.to_string(), h().bearer(owner)).body,
            error_body("Vantle not found"));
  EXPECT_EQ(act("kick", mod, "not-a-uuid").status, 400);          // the frame
  EXPECT_EQ(act("mute", mod, plain.id.to_string()).status, 415);  // the body is required
  // `count(muted_until)` skips nulls, so "5/0" means that all five members are still there and
  // none has a mute time.
  EXPECT_EQ(scalar("SELECT count(*) || '/' || count(muted_until) FROM vantle_members WHERE vantle_id = '" + id + "'"),
            "5/0");
  // This wait runs out whenever the test passes, hence 300 ms and not the default five seconds.
  // Notices from earlier requests would already be queued.
  EXPECT_FALSE(next_notice(h(), sub, std::chrono::milliseconds(300)));
}

TEST_F(ModerationTest, KickRemovesTheMemberAndNotifies) {
  // Kick takes no body, and one that is sent anyway does not disturb it.
  auto r = act("kick", mod, target.id.to_string(), R"({"ignored":true})");
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(member_row(target, "1"), "<none>");
  EXPECT_EQ(scalar("SELECT count(*) FROM member_roles WHERE vantle_id = '" + id + "' AND user_id = '" +
                   target.id.to_string() + "'"),
            "0");
  expect_notice("kick", notice("member_kicked", R"({"kicked_by":")" + mod.id.to_string() + R"(","user_id":")" +
                                                    target.id.to_string() + R"("})"));
  // A member without roles ranks 0; the owner outranks everyone.
  EXPECT_EQ(act("kick", mod, plain.id.to_string()).status, 204);
  // Rank 10 is above every role granted in this vantle. The owner has no role and still succeeds,
  // so ownership is not decided by comparing ranks.
  grant(id, peer, 0, 10);
  EXPECT_EQ(act("kick", owner, peer.id.to_string()).status, 204);
  // An ADMINISTRATOR role passes the bit test; the rank rule still applies.
  auto admin = user("madm");
  ASSERT_EQ(join(slug, admin).status, 200);
  // Rank 6 is needed here: `mod` stands at 5, and an administrator at 5 would be stopped by the
  // same rule that protected `peer` from `mod`.
  grant(id, admin, access::permissions::ADMINISTRATOR, 6);
  EXPECT_EQ(act("kick", admin, mod.id.to_string()).status, 204);
  // The first notice was already consumed by `expect_notice`, so these three are plain, peer and
  // mod, in the order of the kicks.
  for (const auto* u : {&plain, &peer, &mod}) {
    auto m = next_notice(h(), sub);
    ASSERT_TRUE(m);
    EXPECT_NE(m->data.find(R"("user_id":")" + u->id.to_string()), std::string::npos) << m->data;
  }
  // A kick bans nobody.
  EXPECT_EQ(join(slug, target).status, 200);
}

TEST_F(ModerationTest, MuteAndUnmuteStoreTheEndTimeAndNotify) {
  // Whole microseconds as text, the precision of timestamptz, so the stored time can be compared
  // exactly with the one in the notice.
  auto muted_until_us = [&](const TestUser& u) {
    return member_row(u, "(EXTRACT(EPOCH FROM muted_until) * 1000000)::bigint");
  };
  auto notice_until = [](const nats::Message& m) {
    return std::string(boost::json::parse(m.data).at("data").at("muted_until").as_string());
  };
  // Text that cannot be parsed becomes "?", which equals no stored number, so the comparison fails
  // cleanly and an empty result is never dereferenced.
  auto micros = [](const std::string& rfc3339) {
    auto t = parse_rfc3339(rfc3339);
    return t ? std::to_string(std::chrono::floor<std::chrono::microseconds>(*t).time_since_epoch().count()) : "?";
  };
  // Taken once, before the first request, so the measured offset of later cases includes the time
  // the earlier ones took.
  const auto before = std::chrono::system_clock::now();

  struct Case {
    std::string body;
    std::chrono::minutes expected;
  };
  // An absent and a null duration both mean 36,500 days, which is 52,560,000 minutes. "[30]" gives
  // the field by position. Zero and negative values are accepted and simply store an end that is
  // already reached.
  const std::vector<Case> cases = {
      {"{}", std::chrono::minutes(36'500LL * 1440)},
      {R"({"duration_minutes":null})", std::chrono::minutes(36'500LL * 1440)},
      {"[30]", std::chrono::minutes(30)},
      {R"({"duration_minutes":0})", std::chrono::minutes(0)},
      {R"({"duration_minutes":-10})", std::chrono::minutes(-10)},
  };
  for (const auto& c : cases) {
    auto r = act("mute", mod, plain.id.to_string(), c.body);
    ASSERT_EQ(r.status, 200) << c.body << ": " << r.body;
    EXPECT_EQ(r.body, message_body("Member muted"));
    auto m = next_notice(h(), sub);
    ASSERT_TRUE(m) << c.body;
    // The exact end cannot be known beforehand. It is read from the notice, put into the expected
    // text, and then checked on its own against the stored value and the clock.
    const std::string until = notice_until(*m);
    EXPECT_EQ(m->subject, "orvo.system.vantle." + id + ".mute");
    EXPECT_EQ(m->data, notice("member_muted", R"({"muted_by":")" + mod.id.to_string() + R"(","muted_until":")" + until +
                                                  R"(","user_id":")" + plain.id.to_string() + R"("})"));
    EXPECT_EQ(until.back(), 'Z');
    // The stored value is the one sent.
    EXPECT_EQ(muted_until_us(plain), micros(until)) << c.body;
    auto end = parse_rfc3339(until);
    ASSERT_TRUE(end);
    // What remains is the delay between `before` and the handling of the request. For 30 minutes,
    // an end 1800.4 seconds after `before` gives 0. Cutting the end to the microsecond may put it
    // slightly early, which the lower bound of -1 allows.
    auto offset = std::chrono::duration_cast<std::chrono::seconds>(*end - before - c.expected);
    EXPECT_GE(offset.count(), -1) << c.body;
    EXPECT_LE(offset.count(), 60) << c.body;
  }
  // Past 2262 and into five-digit years: still stored and sent alike.
  for (const std::string minutes : {"525600000", "6000000000"}) {
    // 525,600,000 minutes is roughly 999 years and 6,000,000,000 roughly 11,400 years. Neither end
    // fits a nanosecond timestamp, so the two times are compared as text and not parsed.
    auto r = act("mute", mod, target.id.to_string(), R"({"duration_minutes":)" + minutes + "}");
    ASSERT_EQ(r.status, 200) << r.body;
    auto m = next_notice(h(), sub);
    ASSERT_TRUE(m);
    std::string until = notice_until(*m);
    std::string stored = member_row(target, "to_char(muted_until AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS')");
    // With a four-digit year the stored text has exactly 19 characters. A longer one has a
    // five-digit year, which the notice writes with a leading "+". The notice is cut at "." or "Z"
    // because the stored text has no fraction or zone.
    EXPECT_EQ(until.substr(0, until.find_first_of(".Z")), (stored.size() > 19 ? "+" : "") + stored) << minutes;
  }

  // Unmute: also for a member who is not muted, and for oneself.
  for (const auto* who : {&plain, &plain, &mod}) {
    // `plain` comes twice: the first pass clears a mute, the second finds nothing to clear and
    // must answer and notify in the same way.
    auto r = act("unmute", mod, who->id.to_string(), "{\"ignored\":1}");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, message_body("Member unmuted"));
    // The inner coalesce turns a null column into "null", so this also proves that the member row
    // still exists.
    EXPECT_EQ(member_row(*who, "coalesce(muted_until::text, 'null')"), "null") << who->username;
    expect_notice("unmute", notice("member_unmuted", R"({"unmuted_by":")" + mod.id.to_string() + R"(","user_id":")" +
                                                         who->id.to_string() + R"("})"));
  }
  // Muting has no rank rule: a higher-ranked member can be muted.
  EXPECT_EQ(act("mute", target, mod.id.to_string(), "{}").status, 403);  // no MUTE_MEMBERS
  // `plain` now has the permission at rank 0 and mutes `mod` at rank 5, which a rank check like
  // the one for kicks would refuse.
  grant(id, plain, access::permissions::MUTE_MEMBERS, 0);
  EXPECT_EQ(act("mute", plain, mod.id.to_string(), "{}").status, 200);
}
