// The role routes: the role-management rule (position, owner and
// ADMINISTRATOR), the refusal to grant bits the caller lacks, and what each
// route stores and answers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "domains/roles/fixture.hpp"

using namespace davrel;
using davrel::test::TestUser;

namespace {

// Exercises the role routes end to end through HTTP calls and checks both the reply and the rows
// left in the database. Each test builds its own users and vantles, gives callers a mask and a
// position with grant, then sends requests through base and create. Replies are mostly compared as
// whole bodies, so a changed error text or key order fails a test. role_field reads the stored row
// back, so a correct-looking reply cannot hide a wrong write. Setup helpers such as role_row
// supply roles without going through the rules under test.
class Roles : public test::RolesTest {
 protected:
  std::string base(const Vantle& v) { return "/api/v1/vantles/" + v.slug + "/roles"; }
  // Returns the raw response and checks nothing, so the same helper serves the accepted and the
  // refused cases.
  http::Response create(const Vantle& v, const TestUser& u, const std::string& body) {
    return send("POST", base(v), u, body);
  }
  std::string role_field(const std::string& role, const std::string& column) {
    return scalar("SELECT coalesce((SELECT " + column + "::text FROM roles WHERE id = '" + role + "'), '<none>')");
  }
};

// The reach of a caller is the highest position among their roles, and a role may be managed when
// its position is strictly lower. Owners and ADMINISTRATOR holders are exempt from the comparison.
TEST_F(Roles, PositionRuleIsStrictlyBelowTheCallersHighestRole) {
  auto owner = user("own");
  auto v = vantle(owner);
  auto mgr = user("mgr");
  auto admin = user("adm");
  auto plain = user("pl");
  auto low = user("low");
  for (const auto* u : {&mgr, &admin, &plain, &low}) add_member(v, *u);
  grant(v, mgr, perms::MANAGE_ROLES, 5);
  grant(v, mgr, 0, 2);  // a lower role does not lower the reach
  // Position 0 is deliberately low: this caller later creates a role at 2147483647, which the
  // position rule alone would refuse.
  grant(v, admin, perms::ADMINISTRATOR, 0);
  // Position 50 would be ample for the role at 0 tried below, so the refusal can come from nothing
  // but the missing MANAGE_ROLES bit.
  grant(v, plain, perms::KICK_MEMBERS, 50);
  // Sits on the default position. A role sent without a position lands on 0, which is not below 0,
  // while -1 is.
  grant(v, low, perms::MANAGE_ROLES, 0);

  const std::string kAbove = "Cannot manage roles at or above your highest role position";
  struct Case {
    const TestUser* caller;
    std::string position;  // empty: sent without one
    int status;
    std::string error;
  };
  const std::vector<Case> cases{
      {&mgr, "4", 201, ""},
      {&mgr, "-7", 201, ""},
      {&mgr, "5", 403, kAbove},
      {&mgr, "6", 403, kAbove},
      {&low, "", 403, kAbove},  // highest 0, position 0
      {&low, "-1", 201, ""},
      {&owner, "1000", 201, ""},  // the owner holds no role at all
      {&admin, "2147483647", 201, ""},
      {&plain, "0", 403, "Requires MANAGE_ROLES permission"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.caller->username + " at " + c.position);
    // The position is spliced in as a bare JSON number: "4" gives {"name":"n","position":4}, and
    // an empty string leaves the member out altogether.
    std::string body = R"({"name":"n")" + (c.position.empty() ? "" : R"(,"position":)" + c.position) + "}";
    auto r = create(v, *c.caller, body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 201) {
      auto role = json(r).as_object();
      // An omitted position must be answered as 0 and stored as 0, not as null.
      EXPECT_EQ(role.at("position").as_int64(), c.position.empty() ? 0 : std::stoll(c.position));
      EXPECT_EQ(role_field(std::string(role.at("id").as_string()), "position"),
                c.position.empty() ? "0" : c.position);
    } else {
      EXPECT_EQ(r.body, error_body(c.error));
    }
  }
}

// Having MANAGE_ROLES and enough reach is not sufficient: each bit of the mask involved must also
// be in the caller's own mask. Every role the manager touches before the owner steps in stands at
// position 1, under the manager's 5, so position never causes these refusals.
TEST_F(Roles, NoPrivilegeEscalation) {
  auto owner = user("own");
  auto v = vantle(owner);
  auto mgr = user("mgr");
  auto other = user("oth");
  add_member(v, mgr);
  add_member(v, other);
  grant(v, mgr, perms::MANAGE_ROLES | perms::KICK_MEMBERS, 5);
  const auto refused = error_body("Cannot grant permissions you do not hold");

  // Creating: only bits the caller holds.
  EXPECT_EQ(create(v, mgr, R"({"name":"a","position":1,"permissions":-9223372036854775808})").body, refused);
  // The caller's mask is 16 + 32 = 48. Bit 64 lies outside it, while 48 itself is accepted further
  // down as an exact match.
  EXPECT_EQ(create(v, mgr, R"({"name":"a","position":1,"permissions":64})").body, refused);
  // The one row is the role that grant made for the manager, so neither refused request stored
  // anything.
  EXPECT_EQ(scalar("SELECT count(*) FROM roles WHERE vantle_id = '" + v.id + "'"), "1");
  EXPECT_EQ(create(v, mgr, R"({"name":"a","position":1,"permissions":48})").status, 201);

  // Updating the mask likewise; other fields of the same role are fine.
  auto kick = role_row(v, perms::KICK_MEMBERS, 1);
  // 96 is 64 + 32. Holding the 32 part does not help, and the stored mask must remain 32 rather
  // than be cut down to the permitted bits.
  EXPECT_EQ(send("PATCH", base(v) + "/" + kick, mgr, R"({"permissions":96})").body, refused);
  EXPECT_EQ(role_field(kick, "permissions"), "32");
  // Replacing 32 by 16 stays within the caller's 48. The role keeps that mask, which is why
  // assigning it succeeds later in this test.
  EXPECT_EQ(send("PATCH", base(v) + "/" + kick, mgr, R"({"permissions":16,"name":"k"})").body,
            message_body("Role updated"));

  // Assigning or removing a role whose mask exceeds the caller's.
  auto admin_role = role_row(v, perms::ADMINISTRATOR, 1);
  auto ban_role = role_row(v, perms::BAN_MEMBERS, 1);
  // Two roles, two methods and two targets make eight refused calls. Targeting the manager as well
  // as another member shows that self-assignment gets no exception, and DELETE is refused even
  // though nobody holds the roles yet.
  for (const auto& role : {admin_role, ban_role}) {
    for (const auto& method : {"POST", "DELETE"}) {
      EXPECT_EQ(call(method, base(v) + "/" + role + "/assign/" + mgr.id.to_string(), mgr).body, refused);
      EXPECT_EQ(call(method, base(v) + "/" + role + "/assign/" + other.id.to_string(), mgr).body, refused);
    }
  }
  EXPECT_EQ(scalar("SELECT count(*) FROM member_roles WHERE role_id IN ('" + admin_role + "', '" + ban_role + "')"),
            "0");
  EXPECT_EQ(call("POST", base(v) + "/" + kick + "/assign/" + other.id.to_string(), mgr).body,
            message_body("Role assigned"));

  // The owner and ADMINISTRATOR holders grant anything.
  EXPECT_EQ(create(v, owner, R"({"name":"a","permissions":-9223372036854775808})").status, 201);
  // Changes what the manager may do from here on, so the manager's refusals have to be tested
  // before this call.
  EXPECT_EQ(call("POST", base(v) + "/" + admin_role + "/assign/" + mgr.id.to_string(), owner).status, 200);
  // The manager's highest role is still at 5, yet position 99 and a mask with all bits set (-1)
  // are accepted through the newly assigned ADMINISTRATOR role.
  EXPECT_EQ(create(v, mgr, R"({"name":"b","position":99,"permissions":-1})").status, 201);
}

TEST_F(Roles, CreateChecksNameThenRuleAndAnswersWhatItStored) {
  auto owner = user("own");
  auto v = vantle(owner);
  auto plain = user("pl");
  add_member(v, plain);
  const auto bad_name = error_body("Role name must be 1-50 characters");
  // The name is checked before the rule.
  EXPECT_EQ(create(v, plain, R"({"name":"   "})").body, bad_name);
  std::string euros;  // 17 characters, 51 bytes
  // Each character takes three bytes in UTF-8, so 17 of them make 51 bytes. The refusal shows that
  // the limit of 50 is measured in bytes.
  for (int i = 0; i < 17; ++i) euros += "\xE2\x82\xAC";
  EXPECT_EQ(create(v, owner, R"({"name":")" + euros + "\"}").body, bad_name);
  EXPECT_EQ(create(v, plain, R"({"name":"ok"})").body, error_body("Requires MANAGE_ROLES permission"));
  EXPECT_EQ(send("POST", "/api/v1/vantles/no-such-vantle/roles", owner, R"({"name":"ok"})").body,
            error_body("Vantle not found"));
  EXPECT_EQ(create(v, owner, R"({"color":"#fff"})").status, 422);

  // Spaces around the name survive, because blankness is tested without trimming what is stored.
  // The mask is one above the smallest signed 64-bit value, a number that a double cannot hold
  // exactly, so a detour through floating point would show in the reply.
  auto r = create(v, owner, R"({"name":"  Mods  ","color":null,"permissions":-9223372036854775807,"position":3})");
  ASSERT_EQ(r.status, 201) << r.body;
  auto o = json(r).as_object();
  const std::string id(o.at("id").as_string());
  EXPECT_EQ(r.body, R"({"id":")" + id + R"(","vantle_id":")" + v.id +
                        R"(","name":"  Mods  ","color":null,"badge_url":null,"permissions":-9223372036854775807,"position":3})");
  EXPECT_EQ(role_field(id, "name"), "  Mods  ");
  EXPECT_EQ(role_field(id, "color"), "<none>");
  EXPECT_EQ(create(v, owner, R"({"name":")" + std::string(50, 'n') + "\"}").status, 201);
  // The column's limits answer as failed statements.
  EXPECT_EQ(create(v, owner, R"({"name":"c","color":"#1234567"})").status, 500);
  // One more than the largest signed 64-bit value: refused while reading the request, hence 422
  // rather than the 500 of a failed statement.
  EXPECT_EQ(create(v, owner, R"({"name":"c","permissions":9223372036854775808})").status, 422);
}

TEST_F(Roles, UpdateChangesOnlyGivenFieldsWithinReach) {
  auto owner = user("own");
  auto v = vantle(owner);
  auto other = vantle(owner);
  auto mgr = user("mgr");
  add_member(v, mgr);
  grant(v, mgr, perms::MANAGE_ROLES, 10);
  auto role = role_row(v, 0, 2, "old");
  auto path = base(v) + "/" + role;

  // A member set to null counts as absent, so the next request gets the same answer as an empty
  // object.
  EXPECT_EQ(send("PATCH", path, mgr, "{}").body, message_body("No changes"));
  EXPECT_EQ(send("PATCH", path, mgr, R"({"color":null})").body, message_body("No changes"));
  // Moving needs reach over the larger of both positions.
  EXPECT_EQ(send("PATCH", path, mgr, R"({"position":10})").status, 403);
  EXPECT_EQ(send("PATCH", path, mgr, R"({"position":9,"color":"#abc"})").body, message_body("Role updated"));
  // Joins "9", "#abc" and "old" into one string, checking the two changed columns and the
  // untouched name together.
  EXPECT_EQ(role_field(role, "position") + role_field(role, "color") + role_field(role, "name"), "9#abcold");
  // Update accepts an empty name, unlike create, which refuses blank ones.
  EXPECT_EQ(send("PATCH", path, mgr, R"({"name":""})").body, message_body("Role updated"));
  EXPECT_EQ(role_field(role, "name"), "");

  // Exactly at the manager's own position of 10. The rule is applied before the request is found
  // to be empty, so even {} is refused.
  auto high = role_row(v, 0, 10);
  EXPECT_EQ(send("PATCH", base(v) + "/" + high, mgr, "{}").body,
            error_body("Cannot manage roles at or above your highest role position"));
  // The caller owns both vantles, so permission is not the obstacle: a role is found only through
  // the vantle it belongs to.
  EXPECT_EQ(send("PATCH", base(other) + "/" + role, owner, "{}").body, error_body("Role not found"));
  EXPECT_EQ(send("PATCH", path, owner, R"({"name":")" + std::string(51, 'x') + "\"}").status, 500);
  EXPECT_EQ(send("PATCH", base(v) + "/not-a-uuid", owner, "{}").status, 400);
}

TEST_F(Roles, DeleteAssignUnassignAndList) {
  auto owner = user("own");
  auto v = vantle(owner);
  auto other = vantle(owner);
  auto mgr = user("mgr");
  auto member = user("mem");
  auto outsider = user("out");
  add_member(v, mgr);
  add_member(v, member);
  grant(v, mgr, perms::MANAGE_ROLES, 5);
  auto role = role_row(v, 0, 4, "four");
  role_row(v, 0, 7, "seven");
  role_row(other, 0, 1, "elsewhere");

  // Listing: highest first, for anyone signed in.
  auto list = call("GET", base(v), outsider);
  ASSERT_EQ(list.status, 200);
  std::vector<std::string> names;
  // Kept in a named variable because the loop walks an array inside the parsed document, which
  // must outlive it.
  auto rows = json(list);
  for (const auto& r : rows.as_array()) names.emplace_back(r.at("name").as_string());
  // Positions 7, 5 and 4. The middle entry is the role made by grant, and the other vantle's role
  // is absent.
  EXPECT_EQ(names, (std::vector<std::string>{"seven", "r", "four"}));
  EXPECT_EQ(call("GET", "/api/v1/vantles/nope-nope/roles", outsider).status, 404);

  auto assign = base(v) + "/" + role + "/assign/";
  EXPECT_EQ(call("POST", assign + outsider.id.to_string(), outsider).body,
            error_body("Requires MANAGE_ROLES permission"));
  EXPECT_EQ(call("POST", assign + outsider.id.to_string(), mgr).body,
            error_body("User is not a member of this vantle"));
  EXPECT_EQ(call("POST", assign + member.id.to_string(), mgr).body, message_body("Role assigned"));
  // Repeating an assignment succeeds without adding a second row, as the count of 1 confirms.
  EXPECT_EQ(call("POST", assign + member.id.to_string(), mgr).body, message_body("Role assigned"));
  EXPECT_EQ(scalar("SELECT count(*) FROM member_roles WHERE role_id = '" + role + "'"), "1");
  // Removal is idempotent and does not ask for membership: the outsider never held the role, yet
  // the answer is the same as for a real removal.
  EXPECT_EQ(call("DELETE", assign + outsider.id.to_string(), mgr).body, message_body("Role removed"));
  EXPECT_EQ(call("DELETE", assign + member.id.to_string(), mgr).body, message_body("Role removed"));
  EXPECT_EQ(scalar("SELECT count(*) FROM member_roles WHERE role_id = '" + role + "'"), "0");

  // Deleting takes the assignments with it.
  EXPECT_EQ(call("POST", assign + member.id.to_string(), mgr).status, 200);
  EXPECT_EQ(call("DELETE", base(other) + "/" + role, owner).body, error_body("Role not found"));
  EXPECT_EQ(call("DELETE", base(v) + "/" + role, mgr).body, message_body("Role deleted"));
  EXPECT_EQ(scalar("SELECT count(*) FROM member_roles WHERE role_id = '" + role + "'"), "0");
  EXPECT_EQ(call("DELETE", base(v) + "/" + role, mgr).body, error_body("Role not found"));
}

}  // namespace
