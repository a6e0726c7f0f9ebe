// Text vantle management through HTTP: the gate, the name rule, the PATCH
// table, the delete, and who may list.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>
#include <vector>

#include "domains/channels/fixture.hpp"
#include "domains/channels/text_routes.hpp"
#include "domains/access/permissions.hpp"

using namespace davrel;
namespace perms = access::permissions;

namespace {
// Sends requests to the text vantle routes and compares the status, the exact body and the rows
// left in the database. The module struct gives the shared fixture only these routes to mount, and
// the fixture's helpers prepare the users, vantles, sections and messages around them. Slugs come
// from unique(), and a "no-" prefix on such a slug serves as a vantle that does not exist. Refused
// requests are followed by a look at the table, so that an error answer with a changed row fails
// as well.
struct TextModule {
  static void register_routes(const app::Groups& g) { channels::text_vantles::register_routes(g); }
};
class TextVantlesTest : public test::ChannelsTest<TextModule> {
 protected:
  // The collection path; a single text vantle is addressed by appending a slash and its id.
  std::string base(const std::string& slug) { return "/api/v1/vantles/" + slug + "/text-vantles"; }
};
}  // namespace

// Three callers with different standing: the owner without an explicit grant, a manager holding
// only MANAGE_TEXT_VANTLES, and a member with no grant. The first two must succeed, the third must
// be stopped before the name is even looked at.
TEST_F(TextVantlesTest, CreateAnswersTheRequestAndTheGateComesFirst) {
  auto owner = user("cown"), manager = user("cmgr"), plain = user("cpln");
  const auto slug = unique("create");
  auto v = vantle(owner, slug);
  add_member(v, manager);
  add_member(v, plain);
  grant(v, manager, perms::MANAGE_TEXT_VANTLES);
  auto sec = section(v);

  // The blanks around the name must survive, since the length rule judges the name without
  // changing it, and the unknown field "extra" must be ignored rather than refused.
  auto r = send("POST", base(slug), manager, R"({"name":" news ","section_id":")" + sec + R"(","topic":"t","position":-3,"extra":1})");
  ASSERT_EQ(r.status, 201) << r.body;
  auto body = boost::json::parse(r.body).as_object();
  const auto id = std::string(body.at("id").as_string());
  // Compared as text, so the order of the keys counts too: boost::json::object serializes in
  // insertion order.
  EXPECT_EQ(r.body, boost::json::serialize(boost::json::object{{"id", id},
                                                               {"vantle_id", v},
                                                               {"section_id", sec},
                                                               {"name", " news "},
                                                               {"topic", "t"},
                                                               {"position", -3},
                                                               {"message_count", 0}}));
  EXPECT_EQ(scalar("SELECT name || '|' || section_id || '|' || topic || '|' || position FROM text_vantles WHERE id = '" + id + "'"),
            " news |" + sec + "|t|-3");

  // Defaults, and the array form.
  r = send("POST", base(slug), owner, R"(["plain", null, null, null])");
  // The array form has one slot per field, and null in an optional slot asks for its default.
  ASSERT_EQ(r.status, 201) << r.body;
  body = boost::json::parse(r.body).as_object();
  EXPECT_TRUE(body.at("section_id").is_null());
  EXPECT_TRUE(body.at("topic").is_null());
  EXPECT_EQ(body.at("position").as_int64(), 0);

  struct Case {
    const test::TestUser* who;
    std::string slug, body;
    int status;
    std::string error;
  };
  // A real section in the wrong vantle: its refusal shows that the lookup is tied to the vantle in
  // the path, not just to the id.
  const auto other_section = section(vantle(owner, unique("cother")));
  // The rows pin the order of the checks. The plain member sends a blank name and still gets 403,
  // so permission comes before the name; on an unknown slug the same user gets 404, so the vantle
  // comes before permission. The JSON escapes give a tab and an ideographic space, which must
  // count as blank, and 101 letters is one past the limit.
  const std::vector<Case> cases = {
      {&plain, slug, R"({"name":"   "})", 403, "Requires MANAGE_TEXT_VANTLES permission"},
      {&plain, "no-" + slug, R"({"name":"x"})", 404, "Vantle not found"},
      {&manager, slug, R"({"name":"\t\u3000"})", 400, "Name must be 1-100 characters"},
      {&manager, slug, R"({"name":")" + std::string(101, 'n') + "\"}", 400, "Name must be 1-100 characters"},
      {&manager, slug, R"({"name":"x","section_id":")" + other_section + "\"}", 400, "Section not found"},
  };
  for (const auto& c : cases) {
    auto res = send("POST", base(c.slug), *c.who, c.body);
    EXPECT_EQ(res.status, c.status) << c.body;
    EXPECT_EQ(res.body, error_body(c.error)) << c.body;
  }
  // Refused by the frame before the handler runs.
  for (const std::string b : {R"({"topic":"no name"})", R"({"name":"x","position":2147483648})", R"(["x"])"})
    EXPECT_EQ(send("POST", base("no-" + slug), manager, b).status, 422) << b;
  // Two rows: the manager's and the owner's. None of the refused requests left one.
  EXPECT_EQ(scalar("SELECT count(*) FROM text_vantles WHERE vantle_id = '" + v + "'"), "2");
}

TEST_F(TextVantlesTest, UpdateFollowsThePatchTable) {
  auto owner = user("uown");
  const auto slug = unique("update");
  auto v = vantle(owner, slug);
  auto sec = section(v), sec2 = section(v);
  auto ch = text_vantle(v);
  // Starts with both nullable columns filled, so that a field left alone can be told from one that
  // was cleared.
  exec("UPDATE text_vantles SET section_id = '" + sec + "', topic = 'old' WHERE id = '" + ch + "'");
  // COALESCE is needed because joining a NULL with || makes the whole text NULL. It also keeps a
  // NULL topic, shown as "-", apart from an empty one, which shows as nothing between two bars.
  auto row = [&] {
    return scalar("SELECT name || '|' || COALESCE(section_id::text, '-') || '|' || COALESCE(topic, '-') || '|' || "
                  "position FROM text_vantles WHERE id = '" + ch + "'");
  };
  struct Case {
    std::string body;
    int status;
    // An empty answer means the body is not compared; row is the expected state after the request,
    // refused or not.
    std::string answer, row;
  };
  // The rows run in order on one text vantle, each starting from the state the last one left, so
  // they cannot be reordered freely. Null leaves name, topic and position alone but clears
  // section_id. An array cannot omit a slot, so [null, null, null, -1] clears the section as well:
  // "renamed|<sec>|back|7" becomes "renamed|-|back|-1".
  const std::vector<Case> cases = {
      {"{}", 200, message_body("No changes"), "general|" + sec + "|old|0"},
      {R"({"name":null,"topic":null,"position":null})", 200, message_body("No changes"), "general|" + sec + "|old|0"},
      {R"({"name":"renamed","position":7})", 200, message_body("Text vantle updated"), "renamed|" + sec + "|old|7"},
      {R"({"section_id":")" + sec2 + "\"}", 200, message_body("Text vantle updated"), "renamed|" + sec2 + "|old|7"},
      {R"({"section_id":null,"topic":""})", 200, message_body("Text vantle updated"), "renamed|-||7"},
      {R"({"section_id":")" + sec + R"(","topic":"back"})", 200, message_body("Text vantle updated"), "renamed|" + sec + "|back|7"},
      {R"([null, null, null, -1])", 200, message_body("Text vantle updated"), "renamed|-|back|-1"},
      {R"({"name":""})", 400, error_body("Name must be 1-100 characters"), "renamed|-|back|-1"},
      {R"({"section_id":"not-a-uuid"})", 422, "", "renamed|-|back|-1"},
  };
  for (const auto& c : cases) {
    auto r = send("PATCH", base(slug) + "/" + ch, owner, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    if (!c.answer.empty()) EXPECT_EQ(r.body, c.answer) << c.body;
    EXPECT_EQ(row(), c.row) << c.body;
  }
  // Not a text vantle of this vantle: 404 even for an empty change.
  auto foreign = text_vantle(vantle(owner, unique("uother")));
  // One id exists in another vantle of the same owner, the other exists nowhere; both must get the
  // same answer.
  for (const auto& id : {foreign, Uuid::random_v4().to_string()}) {
    auto r = send("PATCH", base(slug) + "/" + id, owner, "{}");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, error_body("Text vantle not found"));
  }
  // A malformed id in the path is a 400, while the malformed section_id in a body above was a 422.
  EXPECT_EQ(send("PATCH", base(slug) + "/nope", owner, "{}").status, 400);
}

TEST_F(TextVantlesTest, DeleteTakesTheMessagesAlong) {
  auto owner = user("down"), plain = user("dpln");
  const auto slug = unique("delete");
  auto v = vantle(owner, slug);
  add_member(v, plain);
  auto ch = text_vantle(v);
  message(ch, owner, "hello");
  message(ch, plain, "hi");
  auto foreign = text_vantle(vantle(owner, unique("dother")));

  // Both refusals come before the real delete, while the target still exists, so the messages
  // speak of permission and of the wrong vantle.
  EXPECT_EQ(del(base(slug) + "/" + ch, plain).body, error_body("Requires MANAGE_TEXT_VANTLES permission"));
  EXPECT_EQ(del(base(slug) + "/" + foreign, owner).body, error_body("Text vantle not found"));
  auto r = del(base(slug) + "/" + ch, owner);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, message_body("Text vantle deleted"));
  EXPECT_EQ(scalar("SELECT count(*) FROM messages WHERE text_vantle_id = '" + ch + "'"), "0");
  r = del(base(slug) + "/" + ch, owner);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, error_body("Text vantle not found"));
  // The foreign text vantle must have outlived the attempt made through this slug.
  EXPECT_EQ(scalar("SELECT count(*) FROM text_vantles WHERE id = '" + foreign + "'"), "1");
}

TEST_F(TextVantlesTest, ListCountsMessagesAndPrivateVantlesNeedMembership) {
  auto owner = user("lown"), member = user("lmem"), outsider = user("lout");
  const auto open = unique("lopen"), closed = unique("lclosed");
  auto v = vantle(owner, open);
  auto p = vantle(owner, closed, false);
  add_member(p, member);
  // Created in the reverse of their position order, so a list sorted by creation would fail the
  // checks below.
  auto second = text_vantle(v, "second"), first = text_vantle(v, "first");
  exec("UPDATE text_vantles SET position = 2 WHERE id = '" + second + "'");
  exec("UPDATE text_vantles SET position = -1 WHERE id = '" + first + "'");
  for (int i = 0; i < 3; ++i) message(second, owner, "m");
  text_vantle(p, "hidden");

  // The outsider belongs to neither vantle, and an open one must list for them all the same.
  auto r = get(base(open), outsider);
  ASSERT_EQ(r.status, 200) << r.body;
  auto list = boost::json::parse(r.body).as_array();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].at("id").as_string(), first);
  EXPECT_EQ(list[0].at("message_count").as_int64(), 0);
  EXPECT_EQ(list[1].at("id").as_string(), second);
  EXPECT_EQ(list[1].at("message_count").as_int64(), 3);

  EXPECT_EQ(get(base(closed), member).status, 200);
  r = get(base(closed), outsider);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, error_body("Not a member of this vantle"));
  EXPECT_EQ(get(base("no-" + open), outsider).body, error_body("Vantle not found"));
  EXPECT_EQ(get(base(unique("empty")), outsider).status, 404);
}

TEST_F(TextVantlesTest, TopicsOverTheBoundAreRefusedBeforeAnyWrite) {
  auto owner = user("town");
  const auto slug = unique("topic");
  auto v = vantle(owner, slug);
  auto tv = text_vantle(v);
  // One byte past the bound and exactly on it.
  const std::string over(4001, 't'), at(4000, 't');
  const std::string refusal = "Topic must be at most 4000 characters";

  struct Case {
    std::string method, target, body;
  };
  // The PATCH also carries a valid new name, so a write of the good field before the refusal would
  // show in the table.
  const std::vector<Case> cases = {
      {"POST", base(slug), R"({"name":"long","topic":")" + over + "\"}"},
      {"PATCH", base(slug) + "/" + tv, R"({"name":"renamed","topic":")" + over + "\"}"},
  };
  for (const auto& c : cases) {
    auto r = send(c.method, c.target, owner, c.body);
    EXPECT_EQ(r.status, 400) << c.method;
    EXPECT_EQ(r.body, error_body(refusal)) << c.method;
  }
  // Only the prepared row remains, with its name unchanged and its topic still NULL.
  EXPECT_EQ(scalar("SELECT count(*) || '|' || string_agg(name || ':' || coalesce(topic, '-'), ',') FROM text_vantles "
                   "WHERE vantle_id = '" + v + "'"),
            "1|general:-");

  // The bound itself is accepted, counted in bytes as sent.
  ASSERT_EQ(send("POST", base(slug), owner, R"({"name":"at","topic":")" + at + "\"}").status, 201);
  ASSERT_EQ(send("PATCH", base(slug) + "/" + tv, owner, R"({"topic":")" + at + "\"}").status, 200);
  // One row from the POST and one from the PATCH; for plain ASCII, characters and bytes agree.
  EXPECT_EQ(scalar("SELECT count(*) FROM text_vantles WHERE length(topic) = 4000 AND vantle_id = '" + v + "'"), "2");
  std::string accented;  // 2001 two-byte letters: 4002 bytes
  for (int i = 0; i < 2001; ++i) accented += "\xC3\xA9";
  // As characters, 2001 would be well under the bound, so the 400 can only come from counting
  // bytes.
  EXPECT_EQ(send("PATCH", base(slug) + "/" + tv, owner, R"({"topic":")" + accented + "\"}").status, 400);
}
