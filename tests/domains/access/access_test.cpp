// The shared per-vantle look-ups and guards and the effective-permission
// computation, against a real database.
#include "domains/access/access.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "domains/access/permissions.hpp"
#include "support/app/fixtures.hpp"

namespace davrel::test {
namespace {

namespace perms = access::permissions;

// A harness without routes: the look-ups run straight on its pool.
class AccessTest : public RouteFixture {
 protected:
  // Both tests in the suite run on this one harness, so it is built once here and not for each
  // test. The empty lambda registers nothing.
  static void SetUpTestSuite() {
    harness_ = std::make_unique<AppHarness>([](const app::Groups&) {});
  }
  // Destroys the harness when the suite ends instead of leaving it to static destruction at
  // program exit.
  static void TearDownTestSuite() { harness_.reset(); }
  AppHarness& h() override { return *harness_; }

  pg::Pool db() { return h().state().db; }

  // "ok", or the refusal's status and text.
  template <class T>
  static std::string outcome(const AppResult<T>& r) {
    // A success drops its value. A refusal becomes one string, so status and text are compared
    // together: status 403 with text "Requires X" gives "403 Requires X".
    return r ? std::string("ok") : std::to_string(r.error().status()) + " " + r.error().message();
  }

 private:
  static inline std::unique_ptr<AppHarness> harness_;
};

// Each user stands for one way of getting permissions: owning the vantle, several roles, an
// administrator role, membership without roles, and roles without membership. The same rows then
// feed the computation and the guards built on it.
TEST_F(AccessTest, EffectivePermissionsAndRank) {
  auto owner = user("perm"), multi = user("permm"), admin = user("perma"), bare = user("permb"),
       departed = user("permd");
  auto v = vantle(owner, {.slug = "perm-v", .members = {multi, admin, bare}});
  const VantleId vid(*Uuid::parse(v.id));
  // Only the mask ignores this role: the owner is expected to get plain ADMINISTRATOR, without
  // MANAGE_ROLES. The position still comes from the role, hence 9.
  grant(v, owner, perms::MANAGE_ROLES, 9);  // the owner's roles do not count
  // Two roles for one user: the masks are joined to 0x42, and the higher of positions 5 and 2 is
  // reported.
  grant(v, multi, perms::MANAGE_TEXT_VANTLES, 5);
  grant(v, multi, perms::BAN_MEMBERS, 2);
  // Both positions are below zero, so the highest is -3. A maximum that started from 0 would
  // wrongly report 0 here.
  grant(v, admin, perms::ADMINISTRATOR | perms::MANAGE_VANTLE, -3);
  grant(v, admin, 0x400, -7);
  grant(v, departed, perms::KICK_MEMBERS, 1);  // role rows without membership still count

  struct Case {
    const TestUser* who;
    VantleId vantle;
    std::int64_t mask;
    std::int32_t position;
  };
  // ADMINISTRATOR is not widened into other bits in the returned mask. A member without roles and
  // an unknown vantle both give 0 and 0, not an error.
  const std::vector<Case> cases = {
      {&owner, vid, perms::ADMINISTRATOR, 9},
      {&multi, vid, 0x42, 5},
      {&admin, vid, perms::ADMINISTRATOR | perms::MANAGE_VANTLE | 0x400, -3},
      {&bare, vid, 0, 0},
      {&departed, vid, perms::KICK_MEMBERS, 1},
      {&owner, VantleId(Uuid::random_v4()), 0, 0},  // no such vantle
  };
  for (const auto& c : cases) {
    auto mask = h().run(perms::get_effective_permissions(db(), c.vantle, c.who->id));
    // Stops the test before a failed result is dereferenced below.
    ASSERT_TRUE(mask) << mask.error().message;
    EXPECT_EQ(*mask, c.mask) << c.who->username;
    auto pos = h().run(perms::get_highest_role_position(db(), c.vantle, c.who->id));
    ASSERT_TRUE(pos) << pos.error().message;
    EXPECT_EQ(*pos, c.position) << c.who->username;
  }

  // The guards built on it.
  auto require = [&](const TestUser& u, std::int64_t bit) {
    return outcome(h().run(access::require_permission(db(), vid, u.id, bit, "Requires X")));
  };
  EXPECT_EQ(require(owner, perms::ADMINISTRATOR), "ok");
  EXPECT_EQ(require(multi, perms::BAN_MEMBERS), "ok");
  // Holding other bits is no help: neither of this user's roles grants KICK_MEMBERS. The refusal
  // carries the text passed in by the caller.
  EXPECT_EQ(require(multi, perms::KICK_MEMBERS), "403 Requires X");
  EXPECT_EQ(require(admin, perms::MUTE_MEMBERS), "ok");
  EXPECT_EQ(require(bare, perms::MANAGE_VANTLE), "403 Requires X");

  // Gives the id on success, so a match is checked against the right vantle and not just for being
  // found.
  auto resolve = [&](const std::string& slug) {
    auto r = h().run(access::resolve_slug(db(), slug));
    return r ? r->id.to_string() : outcome(r);
  };
  EXPECT_EQ(resolve("perm-v"), v.id);
  // Slugs match by exact case, and an empty slug is an ordinary miss.
  EXPECT_EQ(resolve("PERM-V"), "404 Vantle not found");
  EXPECT_EQ(resolve(""), "404 Vantle not found");
  auto membership = [&](VantleId in, const TestUser& u) {
    return outcome(h().run(access::require_membership(db(), in, u.id)));
  };
  EXPECT_EQ(membership(vid, bare), "ok");
  // The role row that gives this user KICK_MEMBERS above does not make them a member.
  EXPECT_EQ(membership(vid, departed), "403 Not a member of this vantle");
  // This guard answers 403 for an unknown vantle too; the 404 comes from resolving the slug.
  EXPECT_EQ(membership(VantleId(Uuid::random_v4()), owner), "403 Not a member of this vantle");

  // Both steps at once, with the route's own refusal.
  EXPECT_EQ(outcome(h().run(access::member_of(db(), "perm-v", departed.id, "Not yours"))), "403 Not yours");
  EXPECT_EQ(outcome(h().run(access::member_of(db(), "perm-v", bare.id))), "ok");
  EXPECT_EQ(outcome(h().run(access::permitted(db(), "perm-v", multi.id, perms::KICK_MEMBERS))),
                                              "403 Insufficient permissions");
  // The slug is resolved before permissions are looked at, so an unknown one gives 404 and not
  // 403.
  EXPECT_EQ(outcome(h().run(access::permitted(db(), "nope-v", owner.id, perms::KICK_MEMBERS))),
                                              "404 Vantle not found");
}

TEST_F(AccessTest, BansAreActiveUntilTheyExpire) {
  auto owner = user("ban");
  auto v = vantle(owner);
  const VantleId vid(*Uuid::parse(v.id));
  struct Case {
    // Spliced into the statement text, because a bound parameter would arrive as a value and NOW()
    // would not be evaluated.
    std::string expires;  // an SQL expression
    bool member;
    bool banned;
  };
  // Ban and membership vary independently: the second row is a member who is also banned. NULL
  // means a ban without end, and in the last row the ban is still stored but expired a second ago.
  const std::vector<Case> cases = {
      {"NULL", false, true},
      {"NULL", true, true},
      {"NOW() + INTERVAL '1 hour'", false, true},
      {"NOW() - INTERVAL '1 second'", true, false},
  };
  for (const auto& c : cases) {
    // A fresh user for each case keeps an earlier case's ban or membership from deciding this one.
    auto u = user("banned");
    if (c.member) add_member(v, u);
    h().db().exec("INSERT INTO vantle_bans (vantle_id, user_id, banned_by, expires_at) VALUES ($1, $2, $3, " +
                      c.expires + ")",
                  {v.id, u.id, owner.id});
    auto r = h().run(access::is_banned(db(), vid, u.id));
    // Checks that the look-up itself worked, not that the user is banned; the answer is the bool
    // inside.
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.banned) << c.expires;
    auto member = h().run(access::is_member(db(), vid, u.id));
    ASSERT_TRUE(member);
    EXPECT_EQ(*member, c.member) << c.expires;
  }
}

}  // namespace
}  // namespace davrel::test
