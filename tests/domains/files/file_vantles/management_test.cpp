// Creating, listing, changing and deleting file vantles through HTTP; the
// deletion takes the files with it, their bytes and their stored contents.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "domains/files/file_vantles_routes.hpp"
#include "domains/files/fixture.hpp"

namespace davrel::test {
namespace {

namespace perms = access::permissions;

// Creates, lists, changes and deletes file vantles over HTTP, then reads the tables to see what
// was really stored. The helpers send the requests as a given user, and section() and column() go
// to the database directly. The deletion test plants its own objects, rows and byte counter
// instead of using the upload route, so it depends on the deletion alone. The routes served come
// from the registrar() the test program is linked with, since none is defined here.
class FileVantleManagement : public FilesTest {
 protected:
  std::string base(const Vantle& v) { return "/api/v1/vantles/" + v.slug + "/file-vantles"; }
  http::Response create(const Vantle& v, const TestUser& u, const std::string& body) {
    return h().call_json("POST", base(v), body, h().bearer(u));
  }
  http::Response update(const Vantle& v, const std::string& fv, const TestUser& u, const std::string& body) {
    return h().call_json("PATCH", base(v) + "/" + fv, body, h().bearer(u));
  }
  http::Response remove(const Vantle& v, const std::string& fv, const TestUser& u) {
    return h().call("DELETE", base(v) + "/" + fv, h().bearer(u));
  }
  // Inserts the section straight into the table, so these tests need no section route; RETURNING
  // hands back the id the database made.
  std::string section(const Vantle& v) {
    return scalar("INSERT INTO sections (vantle_id, name) VALUES ('" + v.id + "', 's') RETURNING id");
  }
  std::string column(const std::string& fv, const std::string& col) {
    // The cast and COALESCE turn every column into text, with SQL NULL as the word NULL. A table
    // of cases can then compare names, section ids and positions as plain strings.
    return scalar("SELECT COALESCE(" + col + "::text, 'NULL') FROM file_vantles WHERE id = '" + fv + "'");
  }
  static std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  }
  // Serializing escapes the name, which matters for the case with a tab: put raw into a JSON
  // string, it would make the body invalid and test the parser instead of the name rule.
  static std::string name_body(const std::string& name) {
    return boost::json::serialize(boost::json::object{{"name", name}});
  }
};

TEST_F(FileVantleManagement, CreateIsGatedAndNamesFollowTheRule) {
  auto owner = user("mk");
  auto member = user("mk-m");
  auto v = vantle(owner);
  add_member(v, member);

  // An unknown field is ignored, and the fields left out get their defaults: no section and
  // position 0.
  auto r = create(v, owner, R"({"name":"Shared","extra":1})");
  ASSERT_EQ(r.status, 201) << r.body;
  auto made = boost::json::parse(r.body).as_object();
  EXPECT_EQ(made.at("vantle_id").as_string(), v.id);
  EXPECT_TRUE(made.at("section_id").is_null());
  EXPECT_EQ(made.at("name").as_string(), "Shared");
  EXPECT_EQ(made.at("position").as_int64(), 0);
  EXPECT_EQ(column(std::string(made.at("id").as_string()), "name"), "Shared");

  // Length is counted in bytes and before trimming. A space, 99 letters and a space make 101 and
  // are refused, though 99 would remain after trimming; 34 euro signs of 3 bytes make 102. Names
  // of nothing but whitespace are refused as well, including the em space, which is not ASCII.
  struct Case {
    const TestUser* who;
    std::string slug;
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {&member, v.slug, name_body(""), 403, "Requires MANAGE_FILE_VANTLES permission"},  // the gate first
      {&member, "no-such-vantle", name_body("x"), 404, "Vantle not found"},
      {&owner, v.slug, name_body(""), 400, "Name must be 1-100 characters"},
      {&owner, v.slug, name_body(" \t\xE2\x80\x83"), 400, "Name must be 1-100 characters"},
      {&owner, v.slug, name_body(" " + std::string(99, 'a') + " "), 400, "Name must be 1-100 characters"},
      {&owner, v.slug, name_body(repeat("\xE2\x82\xAC", 34)), 400, "Name must be 1-100 characters"},  // 102 bytes
      {&owner, v.slug, R"({"name":"n","section_id":"00000000-0000-4000-8000-000000000000"})", 400, "Section not found"},
  };
  for (const auto& c : cases) {
    auto res = create(Vantle{v.id, c.slug}, *c.who, c.body);
    EXPECT_EQ(res.status, c.status) << c.body;
    EXPECT_EQ(res.body, error_body(c.error)) << c.body;
  }
  // 100 bytes as sent (spaces kept), and 50 two-byte characters.
  for (const auto& ok : {" " + std::string(98, 'a') + " ", repeat("\xC3\xA9", 50)}) {
    // Both names are exactly 100 bytes: 1 + 98 + 1, and 50 × 2. The answer has to return the first
    // with its outer spaces.
    auto res = create(v, owner, name_body(ok));
    EXPECT_EQ(res.status, 201) << res.body;
    EXPECT_EQ(boost::json::parse(res.body).at("name").as_string(), ok);
  }
  // The same member was refused above, so the grant is what makes the difference in the next
  // request.
  grant(v, member, perms::MANAGE_FILE_VANTLES);
  auto s = section(v);
  r = create(v, member, R"({"name":"Grouped","section_id":")" + s + R"(","position":7})");
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(boost::json::parse(r.body).at("section_id").as_string(), s);
  EXPECT_EQ(boost::json::parse(r.body).at("position").as_int64(), 7);
  // A missing name is a body of the wrong shape and gets 422, unlike the 400 for a name that is
  // present but breaks the rule. The member holds the right by now, so the gate is not what
  // refuses.
  EXPECT_EQ(create(v, member, R"({"position":1})").status, 422);
}

TEST_F(FileVantleManagement, TheListFollowsPositionAndPrivateVantlesNeedMembership) {
  auto owner = user("ls");
  auto stranger = user("ls-x");
  auto v = vantle(owner);
  // Created in the reverse of their positions, so a list in order of creation would come out as b,
  // a and fail.
  ASSERT_EQ(create(v, owner, R"({"name":"b","position":2})").status, 201);
  ASSERT_EQ(create(v, owner, R"({"name":"a","position":1})").status, 201);
  auto r = h().call("GET", base(v), h().bearer(stranger));  // public: no membership needed
  ASSERT_EQ(r.status, 200) << r.body;
  auto list = boost::json::parse(r.body).as_array();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].at("name").as_string(), "a");
  EXPECT_EQ(list[1].at("name").as_string(), "b");

  auto hidden = vantle(owner, false);
  r = h().call("GET", base(hidden), h().bearer(stranger));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, error_body("Not a member of this vantle"));
  r = h().call("GET", base(hidden), h().bearer(owner));
  EXPECT_EQ(r.status, 200);
  // The owner passes the same check that stopped the stranger, and a vantle without file vantles
  // gives an empty array, not a 404.
  EXPECT_EQ(r.body, "[]");
  EXPECT_EQ(h().call("GET", base(Vantle{v.id, "no-such-vantle"}), h().bearer(owner)).status, 404);
}

TEST_F(FileVantleManagement, UpdateChangesOnlyWhatItNames) {
  auto owner = user("up");
  auto v = vantle(owner);
  auto other = vantle(owner);
  auto s1 = section(v);
  auto s2 = section(v);
  auto fv = std::string(boost::json::parse(create(v, owner, R"({"name":"orig","section_id":")" + s1 + R"(","position":3})").body)
                            .at("id")
                            .as_string());
  auto foreign = file_vantle(other);

  // The cases run in order on one file vantle, so each row expects what the earlier ones left:
  // position 5 from the third case stays through the fifth. For name and position null means
  // unchanged, while for section_id it clears the section. The last body is an array, read in the
  // order name, section_id, position, and its null leaves the position at 1.
  struct Case {
    std::string body;
    std::string message;
    std::string name, section, position;
  } cases[] = {
      {"{}", "No changes", "orig", s1, "3"},
      {R"({"name":null,"position":null})", "No changes", "orig", s1, "3"},
      {R"({"position":5})", "File vantle updated", "orig", s1, "5"},
      {R"({"section_id":")" + s2 + R"("})", "File vantle updated", "orig", s2, "5"},
      {R"({"section_id":null})", "File vantle updated", "orig", "NULL", "5"},
      {R"({"name":"renamed","position":1})", "File vantle updated", "renamed", "NULL", "1"},
      {R"(["again", ")" + s1 + R"(", null])", "File vantle updated", "again", s1, "1"},
  };
  for (const auto& c : cases) {
    auto r = update(v, fv, owner, c.body);
    EXPECT_EQ(r.status, 200) << c.body << r.body;
    EXPECT_EQ(r.body, message_body(c.message)) << c.body;
    EXPECT_EQ(column(fv, "name"), c.name) << c.body;
    EXPECT_EQ(column(fv, "section_id"), c.section) << c.body;
    EXPECT_EQ(column(fv, "position"), c.position) << c.body;
  }
  // Even a change that names nothing is looked up first: another vantle's file vantle gives 404,
  // not "No changes".
  auto r = update(v, foreign, owner, "{}");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, error_body("File vantle not found"));
  r = update(v, fv, owner, R"({"name":"  "})");
  EXPECT_EQ(r.body, error_body("Name must be 1-100 characters"));
  auto member = user("up-m");
  add_member(v, member);
  // The right is checked for an empty change too.
  EXPECT_EQ(update(v, fv, member, "{}").status, 403);
}

TEST_F(FileVantleManagement, DeletionTakesTheFilesTheirBytesAndTheirContents) {
  auto owner = user("rm");
  auto member = user("rm-m");
  auto v = vantle(owner);
  add_member(v, member);
  auto fv = file_vantle(v);
  auto keep = file_vantle(v, "keep");
  std::vector<std::string> keys;
  // Stores a real object through the application's own store client and records its key in a row,
  // so the deletion has something to remove in both places. The keys are kept in the order of the
  // calls.
  auto add = [&](const std::string& in, int size) {
    auto fid = h().run(h().state().seaweed.upload(std::string(size, 'k'), "f", "text/plain"));
    EXPECT_TRUE(fid);
    keys.push_back(*fid);
    h().db().exec("INSERT INTO files (file_vantle_id, uploaded_by, filename, content_type, size_bytes, storage_key) "
                  "VALUES ('" + in + "', '" + owner.id.to_string() + "', 'f', 'text/plain', " + std::to_string(size) +
                  ", '" + *fid + "')");
  };
  add(fv, 10);
  add(fv, 20);
  add(keep, 5);
  // The inserts above do not touch the counter, so it is set by hand to 10 + 20 + 5.
  set_used(v, 35);

  EXPECT_EQ(remove(v, fv, member).body, error_body("Requires MANAGE_FILE_VANTLES permission"));
  auto r = remove(v, fv, owner);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, message_body("File vantle deleted"));
  // 35 - 30 leaves the 5 bytes of the file vantle that stays.
  EXPECT_EQ(used(v), 5);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM files WHERE file_vantle_id = '" + fv + "'"), "0");
  // The first two keys belong to the deleted file vantle, the third to the one kept, whose object
  // has to be untouched.
  EXPECT_EQ(store().get_status(store().url() + "/" + keys[0]), 404);
  EXPECT_EQ(store().get_status(store().url() + "/" + keys[1]), 404);
  EXPECT_EQ(store().get_status(store().url() + "/" + keys[2]), 200);
  r = remove(v, fv, owner);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, error_body("File vantle not found"));

  // With the store failing the rows and the bytes still go.
  store().set_mode(R"({"delete":"error_status"})");
  // Here the answer, the row and the counter are checked but not the object, because the store has
  // been told to refuse the deletion.
  EXPECT_EQ(remove(v, keep, owner).status, 200);
  EXPECT_EQ(used(v), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM files WHERE file_vantle_id = '" + keep + "'"), "0");
  // Another vantle's file vantle is not found, and nothing of it changes.
  auto other = vantle(owner);
  auto theirs = file_vantle(other);
  // The caller owns both vantles, so it is the mismatch between the path and the file vantle that
  // gives the 404, not a missing right.
  EXPECT_EQ(remove(v, theirs, owner).body, error_body("File vantle not found"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM file_vantles WHERE id = '" + theirs + "'"), "1");
}

}  // namespace
}  // namespace davrel::test
