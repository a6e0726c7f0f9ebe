// The section routes: the MANAGE_VANTLE check before the name test, what
// create and update store, ordering, and what deleting leaves behind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "domains/roles/fixture.hpp"

using namespace davrel;
using davrel::test::TestUser;

namespace {

// Exercises the section routes over HTTP and compares replies with the stored rows. Tests that
// need existing sections insert them through section, directly in SQL, so listing, updating and
// deleting are checked independently of the create route. column then reads single values back
// after a request. Several requests are sent through a second vantle of the same owner, which
// separates a failed lookup from a failed permission check.
class Sections : public test::RolesTest {
 protected:
  std::string base(const Vantle& v) { return "/api/v1/vantles/" + v.slug + "/sections"; }
  // Bypasses the route's permission and name checks and returns the new id. The arguments go into
  // the statement as they are, so names here must not contain a quote.
  std::string section(const Vantle& v, const std::string& name, int position) {
    return scalar("INSERT INTO sections (vantle_id, name, position) VALUES ('" + v.id + "', '" + name + "', " +
                  std::to_string(position) + ") RETURNING id");
  }
  std::string column(const std::string& id, const std::string& c) {
    return scalar("SELECT coalesce((SELECT " + c + "::text FROM sections WHERE id = '" + id + "'), '<none>')");
  }
};

TEST_F(Sections, ListIsOrderedByPositionForAnyoneSignedIn) {
  auto owner = user("own");
  auto v = vantle(owner, false);
  auto outsider = user("out");
  // A vantle without sections answers an empty array, not an error, and the caller is not a
  // member.
  EXPECT_EQ(call("GET", base(v), outsider).body, "[]");
  // The two sections at 2 surround the one at -1, so insertion order would not pass. Their order
  // between themselves is left open, which is why the second entry is checked by position and not
  // by name.
  section(v, "a", 2);
  auto b = section(v, "b", -1);
  section(v, "c", 2);
  auto r = call("GET", base(v), outsider);
  ASSERT_EQ(r.status, 200);
  auto rows = json(r);
  ASSERT_EQ(rows.as_array().size(), 3u);
  EXPECT_EQ(boost::json::serialize(rows.as_array()[0]),
            R"({"id":")" + b + R"(","vantle_id":")" + v.id + R"(","name":"b","position":-1})");
  EXPECT_EQ(rows.as_array()[1].at("position").as_int64(), 2);
  EXPECT_EQ(call("GET", "/api/v1/vantles/nope-nope/sections", outsider).body, error_body("Vantle not found"));
}

TEST_F(Sections, CreateChecksPermissionThenName) {
  auto owner = user("own");
  auto v = vantle(owner);
  auto mgr = user("mgr");
  auto plain = user("pl");
  add_member(v, mgr);
  add_member(v, plain);
  grant(v, mgr, perms::MANAGE_VANTLE);
  // Position 100 and two other management bits still do not stand in for MANAGE_VANTLE. The first
  // case sends this caller's blank name and expects 403, which fixes the order of the two checks.
  grant(v, plain, perms::MANAGE_ROLES | perms::MANAGE_TEXT_VANTLES, 100);
  const auto bad = error_body("Section name must be 1-100 characters");
  std::string wide;  // 34 characters, 102 bytes
  // Three bytes for each character give 102, over the limit of 100 although there are just 34
  // characters.
  for (int i = 0; i < 34; ++i) wide += "\xE2\x82\xAC";
  struct Case {
    const TestUser* caller;
    std::string body;
    int status;
    std::string reply;  // error text, or empty for a created section
  };
  // In the fourth case a space on each side of 99 letters makes 101 bytes and is refused, so the
  // length is taken before any trimming. An empty reply in a case that expects an error means that
  // the body is not compared.
  const std::vector<Case> cases{
      {&plain, R"({"name":"  "})", 403, error_body("Requires MANAGE_VANTLE permission")},
      {&mgr, R"({"name":" \t "})", 400, bad},
      {&mgr, R"({"name":")" + wide + "\"}", 400, bad},
      {&mgr, R"({"name":" )" + std::string(99, 'x') + " \"}", 400, bad},
      {&mgr, R"({"position":1})", 422, ""},
      {&mgr, R"({"name":")" + std::string(100, 'x') + "\"}", 201, ""},
      {&owner, R"({"name":" General ","position":null})", 201, ""},
      {&owner, R"({"name":"Voice","position":-4})", 201, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = send("POST", base(v), *c.caller, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 201) {
      auto o = json(r).as_object();
      // The request is parsed again so that the name can be compared with what was really sent: "
      // General " must keep both spaces in the reply and in the table.
      auto sent = boost::json::parse(c.body).as_object();
      const std::string id(o.at("id").as_string());
      EXPECT_EQ(o.at("name"), sent.at("name"));
      EXPECT_EQ(column(id, "name"), std::string(sent.at("name").as_string()));
      EXPECT_EQ(o.at("position").as_int64(), std::stoll(column(id, "position")));
      EXPECT_EQ(std::string(o.at("vantle_id").as_string()), v.id);
    } else if (!c.reply.empty()) {
      EXPECT_EQ(r.body, c.reply);
    }
  }
  // Three rows were created: the missing and the null position both became 0, and the third kept
  // -4. The refused requests would show up here as extra entries.
  EXPECT_EQ(scalar("SELECT string_agg(position::text, ',' ORDER BY position) FROM sections WHERE vantle_id = '" +
                   v.id + "'"),
            "-4,0,0");
  // This caller lacks the permission everywhere, so the answer shows that the vantle is looked up
  // before permissions are considered.
  EXPECT_EQ(send("POST", "/api/v1/vantles/nope-nope/sections", plain, R"({"name":"x"})").body,
            error_body("Vantle not found"));
}

TEST_F(Sections, UpdateStoresGivenFieldsAndAnswersTheRow) {
  auto owner = user("own");
  auto v = vantle(owner);
  auto other = vantle(owner);
  auto plain = user("pl");
  add_member(v, plain);
  auto s = section(v, "old", 3);
  auto path = base(v) + "/" + s;
  // Builds the complete expected reply for this section, so each comparison also proves that the
  // fields left out of a request kept their values.
  auto row = [&](const std::string& name, int position) {
    return R"({"id":")" + s + R"(","vantle_id":")" + v.id + R"(","name":")" + name + R"(","position":)" +
           std::to_string(position) + "}";
  };
  // Unlike the role routes, an update without changes answers the current row instead of a
  // message.
  EXPECT_EQ(send("PATCH", path, owner, "{}").body, row("old", 3));
  EXPECT_EQ(send("PATCH", path, owner, R"({"name":null,"position":null})").body, row("old", 3));
  EXPECT_EQ(send("PATCH", path, owner, R"({"position":7})").body, row("old", 7));
  EXPECT_EQ(send("PATCH", path, owner, R"({"position":-2,"name":"new"})").body, row("new", -2));
  EXPECT_EQ(send("PATCH", path, owner, R"({"name":""})").body, row("", -2));
  // Update lets an empty name through and leaves the length to the table, so 101 characters end in
  // 500. The name read next must still be the empty one from the previous request.
  EXPECT_EQ(send("PATCH", path, owner, R"({"name":")" + std::string(101, 'x') + "\"}").status, 500);
  EXPECT_EQ(column(s, "name"), "");
  // An empty request would change nothing, yet the permission is demanded all the same.
  EXPECT_EQ(send("PATCH", path, plain, "{}").body, error_body("Requires MANAGE_VANTLE permission"));
  // The owner may edit both vantles, so the refusal comes from the section not belonging to the
  // one in the path.
  EXPECT_EQ(send("PATCH", base(other) + "/" + s, owner, R"({"name":"moved"})").body, error_body("Section not found"));
  EXPECT_EQ(column(s, "vantle_id"), v.id);
}

TEST_F(Sections, DeleteUngroupsTheChannels) {
  auto owner = user("own");
  auto v = vantle(owner);
  auto other = vantle(owner);
  auto s = section(v, "s", 0);
  // Puts all of the vantle's channels into the section, relying on the fixture to have created at
  // least one.
  h().db().exec("UPDATE text_vantles SET section_id = '" + s + "' WHERE vantle_id = '" + v.id + "'");
  const auto grouped = "SELECT count(*) FROM text_vantles WHERE vantle_id = '" + v.id + "' AND section_id IS NOT NULL";
  // Without this guard a vantle with no channels would make the later count of 0 pass without
  // proving anything.
  ASSERT_NE(scalar(grouped), "0");
  const auto channels = scalar("SELECT count(*) FROM text_vantles WHERE vantle_id = '" + v.id + "'");

  EXPECT_EQ(call("DELETE", base(other) + "/" + s, owner).body, error_body("Section not found"));
  EXPECT_EQ(call("DELETE", base(v) + "/" + s, owner).body, message_body("Section deleted"));
  EXPECT_EQ(scalar(grouped), "0");
  // The total must be unchanged: deleting a section clears the reference in its channels and keeps
  // the channels themselves.
  EXPECT_EQ(scalar("SELECT count(*) FROM text_vantles WHERE vantle_id = '" + v.id + "'"), channels);
  EXPECT_EQ(call("DELETE", base(v) + "/" + s, owner).body, error_body("Section not found"));
}

}  // namespace
