// Wall posts through the whole frame: content bounds, the author rules and
// their order, edits and pins, deletion, the public reads and the paged list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "domains/social/fixture.hpp"
#include "domains/social/post_records.hpp"
#include "domains/social/sql.hpp"
#include "json/json.hpp"
#include "pg/typed.hpp"

using namespace davrel;
using davrel::test::SocialTest;
using davrel::test::TestUser;

namespace {

class PostsTest : public SocialTest {
 protected:
  static std::string body(const std::string& content) {
    return boost::json::serialize(boost::json::object{{"content", content}});
  }
  http::Response create(const TestUser& u, const std::string& content) {
    return send("POST", "/api/v1/social/posts", u, body(content));
  }
  // Creates a post and answers its id.
  std::string post(const TestUser& u, const std::string& content) {
    // A failed create is reported and gives an empty id, so the caller goes on and its later
    // checks on that id fail as well.
    auto r = create(u, content);
    EXPECT_EQ(r.status, 201) << r.body;
    return r.status == 201 ? field(r.body, "id") : std::string();
  }
  // PIN isn't an HTTP method but a short name for the POST to the pin path, which lets loops treat
  // the three author actions alike. The JSON is used for edits only; pin and delete send no body.
  http::Response act(const std::string& method, const std::string& id, const TestUser& u,
                     const std::string& json = "{}") {
    if (method == "PIN") return h().call("POST", "/api/v1/social/posts/" + id + "/pin", h().bearer(u));
    if (method == "DELETE") return h().call("DELETE", "/api/v1/social/posts/" + id, h().bearer(u));
    return send(method, "/api/v1/social/posts/" + id, u, json);
  }
  std::vector<std::string> list(const std::string& username, const std::string& query = "") {
    auto r = get_public("/api/v1/social/" + username + "/posts" + query);
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<std::string> out;
    // An error body is an object, not an array, so it is left unparsed and the list stays empty.
    if (r.status != 200) return out;
    const auto parsed = boost::json::parse(r.body);
    for (const auto& p : parsed.as_array()) out.emplace_back(p.at("content").as_string());
    return out;
  }
};

}  // namespace

TEST_F(PostsTest, CreateAnswersThePostAndAnyoneReadsIt) {
  auto ann = user("ann");
  auto r = create(ann, "first");
  ASSERT_EQ(r.status, 201) << r.body;
  const std::string id = field(r.body, "id"), created = field(r.body, "created_at");
  // Both times are filled with the same value: a new post must have updated_at equal to
  // created_at.
  const std::string expected = R"({"id":")" + id + R"(","author_id":")" + ann.id.to_string() +
                               R"(","author_username":")" + ann.username +
                               R"(","content":"first","pinned":false,"created_at":")" + created +
                               R"(","updated_at":")" + created + "\"}";
  EXPECT_EQ(r.body, expected);
  // Columns the reply doesn't show: a wall post belongs to no vantle, has an empty media list
  // rather than NULL, and gets the default type. Postgres prints a true boolean as t.
  EXPECT_EQ(scalar("SELECT vantle_id IS NULL AND media_urls = '{}' AND post_type = 'post' FROM posts WHERE id = '" +
                   id + "'"),
            "t");
  // The public read needs no token; a rename shows on the next read.
  auto g = get_public("/api/v1/social/posts/" + id);
  EXPECT_EQ(g.status, 200);
  EXPECT_EQ(g.body, expected);
  // The name is changed in the users table only, so the read has to look it up there and not in
  // the post.
  exec("UPDATE users SET username = 'renamed" + ann.username + "' WHERE id = '" + ann.id.to_string() + "'");
  EXPECT_EQ(field(get_public("/api/v1/social/posts/" + id).body, "author_username"), "renamed" + ann.username);

  auto missing = get_public("/api/v1/social/posts/00000000-0000-4000-8000-000000000003");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, error_body("Post not found"));
  // A malformed id is refused as such, before the question of whether the post exists.
  EXPECT_EQ(get_public("/api/v1/social/posts/nope").status, 400);
  EXPECT_EQ(h().call_json("POST", "/api/v1/social/posts", body("x")).status, 401);
}

TEST_F(PostsTest, ContentIsOneTo10000Bytes) {
  auto ann = user("ann");
  std::string three_byte;
  // 3334 signs of three bytes make 10002 bytes. That is far below 10000 characters but over the
  // limit, so this case proves that bytes are counted, whatever the error text says.
  for (int i = 0; i < 3334; ++i) three_byte += "\xE2\x82\xAC";
  struct Case {
    std::string content;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {std::string(10000, 'a'), ""},
      {" ", ""},
      {std::string(10001, 'a'), "Content exceeds 10000 character limit"},
      {three_byte, "Content exceeds 10000 character limit"},
      {"", "Content cannot be empty"},
  };
  // One post takes the edits of every case, so only the creates can add rows.
  const std::string id = post(ann, "to edit");
  for (const auto& c : cases) {
    // Each content goes through a create and an edit, since both must keep the same bounds; only
    // the success status differs, 201 against 200.
    for (const bool edit : {false, true}) {
      auto r = edit ? act("PATCH", id, ann, body(c.content)) : create(ann, c.content);
      if (c.error.empty()) {
        EXPECT_EQ(r.status, edit ? 200 : 201) << c.content.size();
        EXPECT_EQ(field(r.body, "content"), c.content);
      } else {
        EXPECT_EQ(r.status, 400) << c.content.size();
        EXPECT_EQ(r.body, error_body(c.error));
      }
    }
  }
  // The post to edit and the two accepted creates. Edits and refused creates add nothing.
  EXPECT_EQ(scalar("SELECT count(*) FROM posts WHERE author_id = '" + ann.id.to_string() + "'"), "3");
}

TEST_F(PostsTest, OnlyTheAuthorChangesAPostAndMissingComesFirst) {
  auto ann = user("ann"), bob = user("bob");
  const std::string id = post(ann, "mine");
  const std::string missing = "00000000-0000-4000-8000-000000000004";
  for (const std::string method : {"PATCH", "DELETE", "PIN"}) {
    // The empty content would be a 400 for the author, so a 403 for bob shows that the author is
    // checked before the content.
    auto r = act(method, id, bob, body(""));
    EXPECT_EQ(r.status, 403) << method;
    EXPECT_EQ(r.body, error_body("Not the post author")) << method;
    // With an unknown post, the wrong user and bad content together, the missing post wins.
    r = act(method, missing, bob, body(""));
    EXPECT_EQ(r.status, 404) << method;
    EXPECT_EQ(r.body, error_body("Post not found")) << method;
    EXPECT_EQ(act(method, "not-a-uuid", ann).status, 400) << method;
  }
  EXPECT_EQ(h().call_json("PATCH", "/api/v1/social/posts/" + id, "{}").status, 401);
  EXPECT_EQ(h().call("DELETE", "/api/v1/social/posts/" + id).status, 401);
  EXPECT_EQ(h().call("POST", "/api/v1/social/posts/" + id + "/pin").status, 401);
  // Joining the boolean to text spells it out, so one value shows that both the content and the
  // pin are as they were after the create.
  EXPECT_EQ(scalar("SELECT content || pinned FROM posts WHERE id = '" + id + "'"), "minefalse");
}

TEST_F(PostsTest, EditsAndPinTogglesMoveUpdatedAt) {
  auto ann = user("ann");
  const std::string id = post(ann, "v1");
  // Read from the table, so the time is what was stored and not just what a reply claims.
  auto updated = [&] { return scalar("SELECT updated_at FROM posts WHERE id = '" + id + "'"); };
  std::string before = updated();
  // Three ways to give no content: no key, a null, and a null in the array form. Each is accepted
  // and keeps the text, yet still counts as an edit for updated_at.
  for (const std::string json : {"{}", R"({"content":null})", "[null]"}) {
    auto r = act("PATCH", id, ann, json);
    ASSERT_EQ(r.status, 200) << json << r.body;
    EXPECT_EQ(field(r.body, "content"), "v1");
    // This compares texts. In Postgres's default style the year comes first and the fields have a
    // fixed width, so text order follows time order. The old value is then replaced, so each round
    // must move the time again.
    EXPECT_GT(updated(), before) << json;
    before = updated();
  }
  auto r = act("PATCH", id, ann, body("v2"));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(field(r.body, "content"), "v2");
  EXPECT_EQ(field(r.body, "updated_at") > field(r.body, "created_at"), true);

  // The same request toggles: the first call pins and the second unpins.
  for (const bool pinned : {true, false}) {
    r = act("PIN", id, ann);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(field(r.body, "pinned"), pinned ? "true" : "false");
    // The reply must equal a fresh public read byte for byte, so it can't carry a stale
    // updated_at.
    EXPECT_EQ(r.body, get_public("/api/v1/social/posts/" + id).body);
    EXPECT_GT(updated(), before);
    before = updated();
  }
  // A number is a type error found while decoding, unlike a null, which means no change.
  EXPECT_EQ(act("PATCH", id, ann, R"({"content":5})").status, 422);
}

TEST_F(PostsTest, DeleteRemovesThePostAndUnlinksShowcaseItems) {
  auto ann = user("ann");
  const std::string id = post(ann, "gone soon");
  // The item is inserted directly, pointing at the post, so that the delete has a reference to
  // deal with.
  const std::string item = scalar("INSERT INTO showcase_items (user_id, item_type, post_id) VALUES ('" +
                                  ann.id.to_string() + "', 'post', '" + id + "') RETURNING id");
  auto r = act("DELETE", id, ann);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"message":"Post deleted"})");
  EXPECT_EQ(scalar("SELECT count(*) FROM posts WHERE id = '" + id + "'"), "0");
  // The item must survive with its link emptied. The coalesce turns the NULL into a word that can
  // be compared as text.
  EXPECT_EQ(scalar("SELECT coalesce(post_id::text, 'null') FROM showcase_items WHERE id = '" + item + "'"), "null");
  // A second delete is a 404 too, not a silent success.
  for (const std::string method : {"PATCH", "DELETE", "PIN"}) EXPECT_EQ(act(method, id, ann).status, 404) << method;
  EXPECT_EQ(get_public("/api/v1/social/posts/" + id).status, 404);
}

TEST_F(PostsTest, ListPagesPinnedFirstThenNewest) {
  auto ann = user("ann");
  std::vector<std::string> ids;
  // 25 posts exceed the default page of 20, so the plain request has something to cut.
  for (int i = 0; i < 25; ++i) ids.push_back(post(ann, "p" + std::to_string(i)));
  ASSERT_EQ(act("PIN", ids[3], ann).status, 200);
  ASSERT_EQ(act("PIN", ids[7], ann).status, 200);
  // Expected order: p7, p3 (pinned, newest first), then p24 … p0 without them.
  std::vector<std::string> all = {"p7", "p3"};
  for (int i = 24; i >= 0; --i)
    if (i != 3 && i != 7) all.push_back("p" + std::to_string(i));
  // Both ends are cut to the size, so a start past the end gives an empty list instead of an
  // invalid range.
  auto slice = [&](std::size_t from, std::size_t n) {
    return std::vector<std::string>(all.begin() + std::min(all.size(), from),
                                    all.begin() + std::min(all.size(), from + n));
  };
  struct Case {
    std::string query;
    std::vector<std::string> want;
  };
  // Pins take places in the pages like other posts. Page 2 at the default size starts at index 20
  // and holds the last five: p5, p4, p2, p1 and p0. Page 4 of 10 would start at 30, past the 25.
  // The largest 64-bit page must give an empty list although its offset doesn't fit in 64 bits.
  const std::vector<Case> cases = {
      {"", slice(0, 20)},
      {"?limit=0", slice(0, 1)},
      {"?limit=-5", slice(0, 1)},
      {"?limit=500", all},
      {"?page=0&limit=10", slice(0, 10)},
      {"?page=-3&limit=10", slice(0, 10)},
      {"?page=3&limit=10", slice(20, 10)},
      {"?page=2", slice(20, 20)},
      {"?page=4&limit=10", {}},
      {"?page=9223372036854775807&limit=100", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(list(ann.username, c.query), c.want) << c.query;

  auto none = user("none");
  EXPECT_EQ(list(none.username), std::vector<std::string>{});
  std::string upper = ann.username;
  // Only the case of the first letter differs, so the 404 shows that names are matched exactly.
  upper[0] = 'A';
  for (const std::string& name : {upper, std::string("nobody-here")}) {
    auto r = get_public("/api/v1/social/" + name + "/posts");
    EXPECT_EQ(r.status, 404) << name;
    EXPECT_EQ(r.body, error_body("User not found"));
  }
  EXPECT_EQ(get_public("/api/v1/social/" + ann.username + "/posts?limit=").status, 400);
}

// Pages of a wall far past one piece of the answer (64 KiB), with texts
// that need escapes, come whole: the bytes of the same window of rows read
// at once and written out whole.
TEST_F(PostsTest, ALongPageComesWholeAndInOrder) {
  auto ann = user("ann");
  // Each repeated unit holds a quote, a backslash, a newline, a control character and a two-byte
  // letter, then a space and the row number. Escaped, it takes at least 16 bytes, so a text of 200
  // units has at least 3200. Row i is i seconds old, so low numbers are the newest, and each
  // seventh row is pinned.
  h().db().exec(
      "INSERT INTO posts (author_id, content, pinned, created_at) "
      "SELECT $1, repeat('\"' || chr(92) || chr(10) || chr(1) || '\u00e9 ' || i, 200), i % 7 = 0, "
      "NOW() - i * interval '1 second' FROM generate_series(1, 100) i",
      {ann.id.to_string()});
  struct Case {
    std::string query;
    std::int64_t limit, offset;
  };
  // The second case has an offset of (2 - 1) * 60 = 60 and so gets the last 40 rows, still at
  // least 128000 bytes and well past one piece.
  for (const auto& c : std::vector<Case>{{"?limit=100", 100, 0}, {"?limit=60&page=2", 60, 60}}) {
    auto r = get_public("/api/v1/social/" + ann.username + "/posts" + c.query);
    ASSERT_EQ(r.status, 200) << c.query;
    // Read right after the request, because the count is about the latest answer.
    EXPECT_GE(h().streamed_pieces(), 1u) << c.query;  // written as the rows came, not whole
    // The same query with the same window, so any difference from the reply comes from how it was
    // written out in pieces.
    auto rows = h().run(pg::fetch_all<social::posts::PostResponse>(h().state().db, social::sql::kPostsByAuthor, ann.id,
                                                                   c.limit, c.offset));
    ASSERT_TRUE(rows) << rows.error().message;
    std::string whole = "[";
    // A length above 1 means that something follows the opening bracket, so the comma goes between
    // items and not before the first.
    for (const auto& p : *rows) whole += (whole.size() > 1 ? "," : "") + json::encode(p);
    whole += ']';
    EXPECT_GT(r.body.size(), 64u * 1024) << c.query;
    EXPECT_EQ(r.body, whole) << c.query;
  }
  // Pinned first (newest first among them), then the others newest first.
  auto all = list(ann.username, "?limit=100");
  ASSERT_EQ(all.size(), 100u);
  // Each text ends with a space and its row number. Rows 7, 14 up to 98 are the 14 pinned ones and
  // fill indexes 0 to 13; row 1 is then the newest unpinned one and row 100 the oldest. The space
  // keeps 7 from matching 17.
  EXPECT_TRUE(all[0].ends_with(" 7")) << all[0].substr(all[0].size() - 8);
  EXPECT_TRUE(all[13].ends_with(" 98")) << all[13].substr(all[13].size() - 8);
  EXPECT_TRUE(all[14].ends_with(" 1")) << all[14].substr(all[14].size() - 8);
  EXPECT_TRUE(all[99].ends_with(" 100")) << all[99].substr(all[99].size() - 8);
}
