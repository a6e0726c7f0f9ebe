// The showcase routes through the whole frame.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "fixture.hpp"

using namespace davrel;
using davrel::test::PageServer;
using davrel::test::ShowcaseTest;
using davrel::test::TestUser;

namespace {

// Drives the showcase create, list, update and delete routes through the harness and checks their
// answers against the rows in the database. create() and list() call the routes, while post(),
// fill() and count() go straight to SQL, so a test can set up or inspect state without passing the
// rules it is checking. The harness and its database serve the whole suite. Tests therefore work
// with users of their own and look at rows by user or item id, not at whole tables.
class ItemsTest : public ShowcaseTest {
 protected:
  http::Response create(const TestUser& u, const boost::json::object& body) {
    return h().call_json("POST", "/api/v1/social/showcase", boost::json::serialize(body), h().bearer(u));
  }
  // Writes the row directly and returns the new post's id as text, ready to be sent as post_id.
  std::string post(const TestUser& u, const std::string& content = "hello") {
    return h().db().scalar("INSERT INTO posts (author_id, content) VALUES ('" + u.id.to_string() + "', '" + content +
                           "') RETURNING id");
  }
  // Sends no token, so it also shows that the list can be read without signing in. The status is
  // checked with EXPECT because gtest's ASSERT macros cannot be used in a function that returns a
  // value.
  boost::json::array list(const TestUser& u) {
    auto r = h().call("GET", "/api/v1/social/" + u.username + "/showcase");
    EXPECT_EQ(r.status, 200) << r.body;
    return boost::json::parse(r.body).as_array();
  }
  // Gives the user n media items at positions 1 to n in one statement. It bypasses the create
  // route, so the route's cap on items does not apply here.
  void fill(const TestUser& u, int n) {
    h().db().exec("INSERT INTO showcase_items (user_id, item_type, position) SELECT '" + u.id.to_string() +
                  "', 'media', g FROM generate_series(1, " + std::to_string(n) + ") g");
  }
  std::string count(const TestUser& u) {
    return h().db().scalar("SELECT count(*) FROM showcase_items WHERE user_id = '" + u.id.to_string() + "'");
  }
};

// Throws when the body has no "error" member, as with a created item. Loops over cases therefore
// compare the status first.
std::string error_of(const http::Response& r) {
  return std::string(boost::json::parse(r.body).at("error").as_string());
}

}  // namespace

TEST_F(ItemsTest, CreatesItemsOfEachTypeInPositionOrder) {
  auto ann = user("ann");
  auto p = post(ann, "my post");
  // The page has no og:description, which is why link_description is expected to be null below.
  pages().on("/og", PageServer::page(R"(<meta property="og:title" content="OG"><meta property="og:image" content="i.png">)"));

  // A link_url on a post item is stored as given, but the link fields stay null. The .invalid
  // domain never resolves, so no page could supply them.
  auto a = create(ann, {{"item_type", "post"}, {"post_id", p}, {"link_url", "http://ignored.invalid/"}});
  ASSERT_EQ(a.status, 201) << a.body;
  auto ja = boost::json::parse(a.body).as_object();
  EXPECT_EQ(ja.at("position").as_int64(), 1);
  // The create answer leaves post_content null although the post has text. The text is filled in
  // by the list, checked further down.
  EXPECT_TRUE(ja.at("post_content").is_null());
  EXPECT_TRUE(ja.at("link_title").is_null());
  EXPECT_EQ(ja.at("link_url").as_string(), "http://ignored.invalid/");
  // Boost.JSON objects keep their members in insertion order, so comparing the vectors pins the
  // order of the fields as well as their names.
  std::vector<std::string> keys;
  for (const auto& kv : ja) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "user_id", "item_type", "post_id", "post_content", "media_url",
                                            "link_url", "link_title", "link_description", "link_image", "position",
                                            "created_at"}));

  auto b = create(ann, {{"item_type", "link"}, {"link_url", pages().url("/og")}});
  ASSERT_EQ(b.status, 201) << b.body;
  auto jb = boost::json::parse(b.body).as_object();
  EXPECT_EQ(jb.at("link_title").as_string(), "OG");
  EXPECT_TRUE(jb.at("link_description").is_null());
  // A relative image address is kept as the page wrote it, not resolved against the page's own
  // address.
  EXPECT_EQ(jb.at("link_image").as_string(), "i.png");
  EXPECT_EQ(jb.at("position").as_int64(), 2);

  // A link_url that is no web address does not stop the creation; the item just gets no title.
  auto c = create(ann, {{"item_type", "link"}, {"link_url", "word"}});
  ASSERT_EQ(c.status, 201);
  EXPECT_TRUE(boost::json::parse(c.body).at("link_title").is_null());
  auto d = create(ann, {{"item_type", "media"}});
  ASSERT_EQ(d.status, 201);
  EXPECT_TRUE(boost::json::parse(d.body).at("media_url").is_null());

  // Move the link to the front; the list follows positions and shows the
  // post's text.
  auto id_b = std::string(jb.at("id").as_string());
  // A negative position is accepted. The positions become -5, 1, 3 and 4, so the link comes first
  // and the post second. The empty link_title is stored as an empty string, distinct from null.
  auto up = h().call_json("PATCH", "/api/v1/social/showcase/" + id_b, R"({"position":-5,"link_title":""})",
                          h().bearer(ann));
  ASSERT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(boost::json::parse(up.body).at("link_title").as_string(), "");
  auto items = list(ann);
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].at("id").as_string(), id_b);
  EXPECT_EQ(items[1].at("post_content").as_string(), "my post");
  // Gaps stay: after a move to 40 the next item gets 41.
  h().call_json("PATCH", "/api/v1/social/showcase/" + id_b, R"({"position":40})", h().bearer(ann));
  EXPECT_EQ(boost::json::parse(create(ann, {{"item_type", "media"}}).body).at("position").as_int64(), 41);

  // A deleted post leaves the item with null post fields.
  h().db().exec("DELETE FROM posts WHERE id = '" + p + "'");
  EXPECT_TRUE(list(ann)[1].at("post_id").is_null());

  // A user without items gets an empty array; the 404 below is for a user name that does not
  // exist.
  EXPECT_EQ(list(user("empty")).size(), 0u);
  auto missing = h().call("GET", "/api/v1/social/" + ann.username + "X/showcase");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(error_of(missing), "User not found");
}

// When a request breaks several rules, the answer names the first in a fixed order: the item type,
// then the cap, then the post.
TEST_F(ItemsTest, RefusesBadItemsInOrder) {
  auto bob = user("bob");
  auto eve = user("eve");
  auto bobs = post(bob);
  // A well-formed UUID that matches no row, so it gets past parsing and reaches the look-up. A
  // malformed id is answered with 400 instead of 404, as checked below.
  const std::string nowhere = "00000000-0000-4000-8000-000000000000";
  struct Case {
    boost::json::object body;
    int status;
    std::string error;
  };
  // The first two bodies differ from "post" by one capital and one leading space: the type is
  // matched exactly, without trimming or folding case.
  const std::vector<Case> cases = {
      {{{"item_type", "Post"}}, 400, "item_type must be 'post', 'media', or 'link'"},
      {{{"item_type", " post"}}, 400, "item_type must be 'post', 'media', or 'link'"},
      {{{"item_type", "post"}}, 400, "post_id required for type 'post'"},
      {{{"item_type", "post"}, {"post_id", nowhere}}, 404, "Post not found"},
      {{{"item_type", "post"}, {"post_id", bobs}}, 403, "Post does not belong to you"},
      // Whatever the type, a given post must be the caller's own.
      {{{"item_type", "media"}, {"post_id", bobs}}, 403, "Post does not belong to you"},
      {{{"item_type", "link"}, {"post_id", nowhere}}, 404, "Post not found"},
  };
  for (const auto& c : cases) {
    auto r = create(eve, c.body);
    EXPECT_EQ(r.status, c.status) << boost::json::serialize(c.body);
    if (r.status == c.status) EXPECT_EQ(error_of(r), c.error) << boost::json::serialize(c.body);
  }
  // None of the refused creations may leave a row behind.
  EXPECT_EQ(count(eve), "0");

  fill(eve, 20);
  // With 20 rows in place, a bad type is still reported as such, but the missing post_id is hidden
  // by the cap. This fixes where the cap stands in the order.
  EXPECT_EQ(error_of(create(eve, {{"item_type", "nope"}})), "item_type must be 'post', 'media', or 'link'");
  EXPECT_EQ(error_of(create(eve, {{"item_type", "post"}})), "Maximum 20 showcase items allowed");
  EXPECT_EQ(list(eve).size(), 20u);

  // Update and delete of someone else's or a missing item.
  auto item = h().db().scalar("SELECT id FROM showcase_items WHERE user_id = '" + eve.id.to_string() + "' LIMIT 1");
  auto r = h().call_json("PATCH", "/api/v1/social/showcase/" + item, R"({"position":1})", h().bearer(bob));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(error_of(r), "Not your showcase item");
  r = h().call("DELETE", "/api/v1/social/showcase/" + item, h().bearer(bob));
  EXPECT_EQ(r.status, 403);
  r = h().call("DELETE", "/api/v1/social/showcase/" + nowhere, h().bearer(bob));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(error_of(r), "Showcase item not found");
  EXPECT_EQ(h().call("DELETE", "/api/v1/social/showcase/not-a-uuid", h().bearer(bob)).status, 400);
  // The refused updates and deletes by bob have removed nothing.
  EXPECT_EQ(count(eve), "20");
  // An explicit null for position is accepted and not treated as a malformed number.
  r = h().call_json("PATCH", "/api/v1/social/showcase/" + item, R"({"position":null})", h().bearer(eve));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(h().call("DELETE", "/api/v1/social/showcase/" + item, h().bearer(eve)).status, 204);
  EXPECT_EQ(count(eve), "19");
}

TEST_F(ItemsTest, LongTextsAreRefusedAndFetchedOnesCut) {
  auto fay = user("fay");
  const std::string long_url = "http://x.invalid/" + std::string(2032, 'u');  // 2049 bytes
  struct Created {
    boost::json::object body;
    std::string error;
  };
  const std::vector<Created> creations = {
      {{{"item_type", "media"}, {"media_url", long_url}}, "media_url must be at most 2048 characters"},
      {{{"item_type", "link"}, {"link_url", long_url}}, "link_url must be at most 2048 characters"},
  };
  for (const auto& c : creations) {
    auto r = create(fay, c.body);
    EXPECT_EQ(r.status, 400) << c.error;
    if (r.status == 400) EXPECT_EQ(error_of(r), c.error);
  }
  EXPECT_EQ(count(fay), "0");

  // Exactly 2048 bytes must pass, one fewer than the refused address.
  auto made = create(fay, {{"item_type", "media"}, {"media_url", long_url.substr(0, 2048)}});
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string id(boost::json::parse(made.body).at("id").as_string());
  const std::string path = "/api/v1/social/showcase/" + id;
  struct Updated {
    boost::json::object body;
    std::string error;
  };
  // Each body pairs a valid position with one text a single step over its bound. The row check
  // afterwards still finds position 1, so a refused update must not apply its valid part either.
  const std::vector<Updated> updates = {
      {{{"position", 9}, {"link_title", std::string(201, 't')}}, "link_title must be at most 200 characters"},
      {{{"position", 9}, {"link_description", std::string(4001, 'd')}}, "link_description must be at most 4000 characters"},
      {{{"position", 9}, {"link_image", long_url}}, "link_image must be at most 2048 characters"},
  };
  for (const auto& u : updates) {
    auto r = h().call_json("PATCH", path, boost::json::serialize(u.body), h().bearer(fay));
    EXPECT_EQ(r.status, 400) << u.error;
    if (r.status == 400) EXPECT_EQ(error_of(r), u.error);
  }
  // concat_ws skips nulls, so unset columns vanish from the text: "1|2048" means position 1, a
  // media_url of 2048 characters and no link fields.
  auto row = [&] {
    return h().db().scalar("SELECT concat_ws('|', position, length(media_url), length(link_title), "
                           "length(link_description), length(link_image)) FROM showcase_items WHERE id = '" + id + "'");
  };
  EXPECT_EQ(row(), "1|2048");
  auto at = h().call_json("PATCH", path,
                          boost::json::serialize(boost::json::object{{"link_title", std::string(200, 't')},
                                                                     {"link_description", std::string(4000, 'd')},
                                                                     {"link_image", long_url.substr(0, 2048)}}),
                          h().bearer(fay));
  EXPECT_EQ(at.status, 200);
  EXPECT_EQ(row(), "1|2048|200|4000|2048");

  // A fetched page's tags are kept within the same bounds: the title is cut
  // before a two-byte letter that would cross 200 bytes, the description at
  // 4000 bytes, and an image address too long to keep is left out.
  std::string title = "a";
  // The title is 1 + 300 * 2 = 601 bytes. The leading "a" puts each two-byte letter at an odd
  // offset: 99 of them end at byte 199, and the next would end at 201, past the bound of 200.
  for (int i = 0; i < 300; ++i) title += "\xC3\xA9";
  pages().on("/long", PageServer::page(R"(<meta property="og:title" content=")" + title +
                                           R"("><meta property="og:description" content=")" + std::string(5000, 'd') +
                                           R"("><meta property="og:image" content=")" + long_url + R"(">)",
                                       "text/html; charset=utf-8"));
  // The same lengths that earn a client a 400 must not fail the creation when they come from a
  // fetched page.
  auto fetched = create(fay, {{"item_type", "link"}, {"link_url", pages().url("/long")}});
  ASSERT_EQ(fetched.status, 201) << fetched.body.substr(0, 300);
  auto item = boost::json::parse(fetched.body).as_object();
  EXPECT_EQ(item.at("link_title").as_string(), title.substr(0, 199));
  EXPECT_EQ(item.at("link_description").as_string(), std::string(4000, 'd'));
  EXPECT_TRUE(item.at("link_image").is_null());
}

// Starting from 17 items, eight creations at once would reach 25 if each counted the rows before
// the others had inserted theirs. Exactly three may succeed.
TEST_F(ItemsTest, TheCapHoldsUnderConcurrentCreations) {
  auto cara = user("cara");
  fill(cara, 17);
  std::vector<std::future<int>> calls;
  // std::launch::async forces a thread for each call; the default policy could defer them and run
  // them one after another. The captured user outlives the threads, since every future is waited
  // for below.
  for (int i = 0; i < 8; ++i)
    calls.push_back(std::async(std::launch::async, [&] { return create(cara, {{"item_type", "media"}}).status; }));
  int created = 0, refused = 0;
  for (auto& f : calls) {
    int s = f.get();
    created += s == 201;
    refused += s == 400;
  }
  EXPECT_EQ(created, 3);
  EXPECT_EQ(refused, 5);
  EXPECT_EQ(count(cara), "20");
  // Twenty distinct positions show that no two concurrent creations computed the same next
  // position.
  EXPECT_EQ(h().db().scalar("SELECT count(DISTINCT position) FROM showcase_items WHERE user_id = '" +
                            cara.id.to_string() + "'"),
            "20");
}

TEST_F(ItemsTest, ThePositionStopsAtTheLargest32BitValue) {
  auto dan = user("dan");
  auto first = create(dan, {{"item_type", "media"}});
  auto id = std::string(boost::json::parse(first.body).at("id").as_string());
  ASSERT_EQ(h().call_json("PATCH", "/api/v1/social/showcase/" + id, R"({"position":2147483647})", h().bearer(dan)).status,
            200);
  // The next position would be 2147483647 + 1, which does not fit in 32 bits. The creation still
  // succeeds and shares the largest position with the first item.
  auto next = create(dan, {{"item_type", "media"}});
  ASSERT_EQ(next.status, 201) << next.body;
  EXPECT_EQ(boost::json::parse(next.body).at("position").as_int64(), 2147483647);
  // One more than the largest value is refused with 422 when a client sends it, not clamped.
  EXPECT_EQ(h().call_json("PATCH", "/api/v1/social/showcase/" + id, R"({"position":2147483648})", h().bearer(dan)).status,
            422);
}
