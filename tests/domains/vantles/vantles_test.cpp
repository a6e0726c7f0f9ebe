// The vantle routes through the whole frame, against the real services.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "domains/vantles/fixture.hpp"
#include "domains/vantles/store.hpp"

using namespace davrel;
using davrel::test::TestUser;
using davrel::test::VantlesTest;

namespace {

// Joins the slugs in the order of the answer, so one string comparison checks both content and
// sorting. An empty array gives an empty string.
std::string slugs_of(const std::string& body) {
  std::string out;
  // The parsed value needs a name: looping directly over `parse(body).as_array()` would leave the
  // loop with a reference into a temporary already destroyed.
  const auto parsed = boost::json::parse(body);
  for (const auto& v : parsed.as_array()) {
    if (!out.empty()) out += ",";
    out += std::string(v.at("slug").as_string());
  }
  return out;
}

}  // namespace

// ---- creating ------------------------------------------------------------

TEST_F(VantlesTest, CreatesTheChannelsOfTheVibesTemplate) {
  auto owner = user("tmpl");
  struct Case {
    std::string vibe;  // JSON value of `vibe`, or empty for none
    std::string text, voice, file;
  };
  // Each expected string lists name:position pairs. Leaving the vibe out, sending null, and
  // sending an unknown or differently cased one all end in the default channels.
  const std::vector<Case> cases = {
      {"", "general:0,announcements:1", "Lobby:0", "shared:0"},
      {"null", "general:0,announcements:1", "Lobby:0", "shared:0"},
      {R"("community")", "general:0,announcements:1", "Lobby:0", "shared:0"},
      {R"("Gaming")", "general:0,announcements:1", "Lobby:0", "shared:0"},
      {R"("gaming")", "general:0,announcements:1,lfg:2", "Lobby:0,Squad Up:1", "shared:0"},
      {R"("art")", "general:0,announcements:1,showcase:2", "Lobby:0,Studio:1", "assets:0,gallery:1"},
      {R"("music")", "general:0,announcements:1,feedback:2", "Lobby:0,Jam Room:1", "samples:0,tracks:1"},
      {R"("development")", "general:0,announcements:1,code-review:2", "Lobby:0,Standup:1", "builds:0,docs:1"},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string slug = "tmpl-" + std::to_string(++n);
    // The third argument is raw JSON added after the standard fields, so it has to begin with its
    // own comma. The empty string leaves `vibe` out, which is a different request from sending
    // null.
    auto id = create_vantle(owner, slug, c.vibe.empty() ? "" : R"(,"vibe":)" + c.vibe);
    ASSERT_FALSE(id.empty()) << c.vibe;
    // Sorting by position inside the aggregate makes the result stable. For "gaming" it reads
    // "general:0,announcements:1,lfg:2", which also proves that numbering starts again at 0 for
    // each kind of channel.
    auto channels = [&](const std::string& table) {
      return scalar("SELECT string_agg(name || ':' || position, ',' ORDER BY position) FROM " + table +
                    " WHERE vantle_id = '" + id + "'");
    };
    EXPECT_EQ(channels("text_vantles"), c.text) << c.vibe;
    EXPECT_EQ(channels("voice_vantles"), c.voice) << c.vibe;
    EXPECT_EQ(channels("file_vantles"), c.file) << c.vibe;
    // Counts the voice channels that depart from the defaults, so "0" means that none has a user
    // limit or belongs to a section.
    EXPECT_EQ(
        scalar(
            "SELECT count(*) FROM voice_vantles WHERE (user_limit <> 0 OR section_id IS NOT NULL) AND vantle_id = '" +
            id + "'"),
        "0");
  }
}

TEST_F(VantlesTest, CreateAnswersAndStoresTheVantle) {
  auto owner = user("maker");
  // Each field tests a boundary: the blanks around the name must survive, the empty description
  // must not turn into null, and a null `is_public` must count as true.
  auto r = create(owner, R"({"name":"  Spaced  ","slug":"made-here","description":"","is_public":null})");
  ASSERT_EQ(r.status, 201) << r.body;
  auto v = boost::json::parse(r.body).as_object();
  // The id and creation time cannot be predicted, so they are taken from the answer and put back
  // into the expected text. The rest is compared literally, including the order of the keys.
  const std::string id(v.at("id").as_string()), created(v.at("created_at").as_string());
  EXPECT_EQ(
      r.body,
      R"({"id":")" + id + R"(","name":"  Spaced  ","slug":"made-here","description":"","owner_id":")" +
          owner.id.to_string() +
          R"(","icon_url":null,"banner_url":null,"is_public":true,"member_count":1,"storage_used":0,"created_at":")" +
          created + "\"}");
  // Stored as answered; the owner is the one member, joined when it was made.
  EXPECT_EQ(
      scalar("SELECT name || '|' || description || '|' || is_public || '|' || owner_id FROM vantles WHERE id = '" + id +
             "'"),
      "  Spaced  ||true|" + owner.id.to_string());
  // The times are compared after parsing, because the answer and the database may write the same
  // instant with a different number of fractional digits.
  EXPECT_EQ(*parse_rfc3339(created),
            *parse_rfc3339(scalar("SELECT to_char(created_at AT TIME ZONE 'UTC', "
                                  "'YYYY-MM-DD\"T\"HH24:MI:SS.US\"Z\"') FROM vantles WHERE id = '" +
                                  id + "'")));
  // The aggregate lists all members, so equality with a single entry proves that there is just
  // one. Its joining time must equal the creation time exactly, not merely be close to it.
  EXPECT_EQ(scalar("SELECT string_agg(m.user_id::text || '|' || m.storage_contributed || '|' || (m.joined_at = "
                   "v.created_at), ',') "
                   "FROM vantle_members m JOIN vantles v ON v.id = m.vantle_id WHERE m.vantle_id = '" +
                   id + "'"),
            owner.id.to_string() + "|0|true");
  // A slug is also claimed in the `namespace` table, which it shares with user names. The claim
  // carries the id of the vantle, and deletion relies on that to release the right one.
  EXPECT_EQ(scalar("SELECT entity_type || '|' || entity_id FROM namespace WHERE name = 'made-here'"), "vantle|" + id);
  // The owner gets no role on creation; the powers of an owner come from `owner_id` alone.
  EXPECT_EQ(scalar("SELECT count(*) FROM roles WHERE vantle_id = '" + id + "'"), "0");

  auto priv = create(owner, R"({"name":"P","slug":"made-private","is_public":false})");
  ASSERT_EQ(priv.status, 201) << priv.body;
  // An omitted description is answered as null, whereas the empty one above stayed an empty
  // string.
  EXPECT_NE(priv.body.find(R"("description":null,"owner_id")"), std::string::npos) << priv.body;
  EXPECT_NE(priv.body.find(R"("is_public":false)"), std::string::npos) << priv.body;
  // A boolean selected on its own arrives as "f". Joined to text with ||, as in the query above,
  // it reads "true" or "false", so the expected strings differ.
  EXPECT_EQ(scalar("SELECT is_public FROM vantles WHERE slug = 'made-private'"), "f");
}

// Covers the rules on input and both kinds of name conflict, and then proves that none of the
// refused requests left a row behind.
TEST_F(VantlesTest, CreateRefusals) {
  auto owner = user("refused");
  h().create_user("TakenName");  // a user name in mixed case, claimed in lower case
  const std::string taken_name = "takenname";
  create_vantle(owner, "already-here");
  // Has to come after the user and the vantle are set up, since both add rows to the counted
  // tables.
  const std::string before = scalar("SELECT count(*) FROM vantles") + "/" + scalar("SELECT count(*) FROM namespace");

  const std::string name_rule = "Name must be 1-100 characters";
  const std::string letters100(100, 'n');
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  // The first row breaks both rules and gets the message about the name. In "abc\n" the backslash
  // is inside a raw string, so JSON receives the escape and decodes it to a real newline. The two
  // 409 rows differ in who holds the name: another vantle, or a user account.
  const std::vector<Case> cases = {
      {R"({"name":"   ","slug":"-bad-"})", 400, name_rule},  // the name is tested first
      {R"({"name":"","slug":"fine-slug"})", 400, name_rule},
      {R"({"name":")" + std::string(101, 'n') + R"(","slug":"fine-slug"})", 400, name_rule},
      {R"({"name":" )" + letters100 + R"( ","slug":"fine-slug"})", 400, name_rule},  // over 100 bytes as sent
      {R"({"name":"N","slug":"ab"})", 400, "Slug must be 3-64 characters"},
      {R"({"name":"N","slug":")" + std::string(65, 's') + R"("})", 400, "Slug must be 3-64 characters"},
      {R"({"name":"N","slug":"Upper"})", 400,
       "Slug must be lowercase, alphanumeric with hyphens only, cannot start or end with a hyphen"},
      {R"({"name":"N","slug":"abc\n"})", 400,
       "Slug must be lowercase, alphanumeric with hyphens only, cannot start or end with a hyphen"},
      {R"({"name":"N","slug":"a--b"})", 400, "Slug cannot contain consecutive hyphens"},
      {R"({"name":"N","slug":"already-here"})", 409, "Slug already taken"},
      {R"({"name":"N","slug":")" + taken_name + R"("})", 409, "Name already taken"},
  };
  for (const auto& c : cases) {
    auto r = create(owner, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, error_body(c.error)) << c.body;
  }
  // Comparing both tables catches a refusal that claims the name first and then fails to take the
  // claim back.
  EXPECT_EQ(scalar("SELECT count(*) FROM vantles") + "/" + scalar("SELECT count(*) FROM namespace"), before);
  // The longest slug the namespace holds, and a name of 50 two-byte letters.
  std::string accented;
  for (int i = 0; i < 50; ++i) accented += "\xC3\xA9";
  // Both fields sit on their limits at once: 50 letters of two bytes make 100 bytes, and the slug
  // has 64 characters.
  auto longest = create(owner, R"({"name":")" + accented + R"(","slug":")" + std::string(64, 'z') + R"("})");
  EXPECT_EQ(longest.status, 201) << longest.body;
  EXPECT_EQ(scalar("SELECT count(*) FROM namespace WHERE name = '" + std::string(64, 'z') + "'"), "1");
  // The frame decodes the body before the handler runs.
  EXPECT_EQ(create(owner, R"({"slug":"no-name"})").status, 422);
  // The empty headers carry no bearer token, so a valid body is still refused with 401.
  EXPECT_EQ(h().call("POST", "/api/v1/vantles", {}, R"({"name":"N","slug":"no-caller"})").status, 401);
}

// ---- reading -------------------------------------------------------------

TEST_F(VantlesTest, DiscoverListsPublicVantlesBySizeThenAge) {
  auto owner = user("disc");
  // `rest` is raw JSON that follows the slug and brings its own leading comma.
  auto body = [](const std::string& slug, const std::string& name, const std::string& rest) {
    return R"({"name":")" + name + R"(","slug":")" + slug + "\"" + rest + "}";
  };
  // The order of creation matters to the results. "qzd-b" and "qzd-d" end up with two members
  // each, so their age decides between them. "qzd-b" matches the search through its description
  // only.
  ASSERT_EQ(create(owner, body("qzd-a", "QZD Alpha", "")).status, 201);
  ASSERT_EQ(create(owner, body("qzd-b", "Beta", R"(,"description":"all about qzd things")")).status, 201);
  ASSERT_EQ(create(owner, body("qzd-c", "QZD Gamma", R"(,"is_public":false)")).status, 201);
  ASSERT_EQ(create(owner, body("qzd-d", "qzd delta", "")).status, 201);
  // The calls of `user` with the same argument yield different accounts; joining twice with one
  // account would answer 409. With its owner, "qzd-a" reaches three members.
  for (int i = 0; i < 2; ++i) ASSERT_EQ(join("qzd-a", user("discj")).status, 200);
  ASSERT_EQ(join("qzd-b", user("discj")).status, 200);
  ASSERT_EQ(join("qzd-d", user("discj")).status, 200);

  struct Case {
    std::string query;
    int status;
    std::string slugs;
  };
  // With a limit of 1, the pages step through the full ranking one by one, and page 0 or below
  // counts as the first page. "%25" decodes to "%", so the term becomes "q_d%", where "_" stands
  // for any one character and finds the "z".
  const std::vector<Case> cases = {
      {"search=QzD", 200, "qzd-a,qzd-d,qzd-b"},  // 3 members, then 2 (newer first); private left out
      {"search=ABOUT+qzd", 200, "qzd-b"},        // description only; + reads as a blank
      {"search=qzd&limit=1", 200, "qzd-a"},
      {"search=qzd&limit=1&page=2", 200, "qzd-d"},
      {"search=qzd&limit=1&page=3", 200, "qzd-b"},
      {"search=qzd&limit=1&page=0", 200, "qzd-a"},
      {"search=qzd&limit=1&page=-5", 200, "qzd-a"},
      {"search=qzd&limit=0", 200, ""},
      {"search=qzd&limit=100&page=9223372036854775807", 200, ""},  // offset saturates: empty
      {"search=q_d%25", 200, "qzd-a,qzd-d,qzd-b"},                 // LIKE patterns keep their meaning
      {"search=nothing-like-this", 200, ""},
  };
  for (const auto& c : cases) {
    // Sent without a bearer token, so discovery is open to callers who are not signed in.
    auto r = h().call("GET", "/api/v1/vantles/discover?" + c.query);
    ASSERT_EQ(r.status, c.status) << c.query << ": " << r.body;
    EXPECT_EQ(slugs_of(r.body), c.slugs) << c.query;
  }
  // Refusals: the database refuses a negative limit; the frame a bad query.
  for (const std::string q : {"limit=-1", "limit=-1&page=9223372036854775807"})
    EXPECT_EQ(h().call("GET", "/api/v1/vantles/discover?" + q).status, 500) << q;
  // In turn: not a number, a fraction, an empty value, a repeated key, and one more than the
  // largest signed 64-bit integer. They are refused while the query is decoded.
  for (const std::string q : {"page=x", "limit=1.5", "limit=", "page=1&page=2", "limit=9223372036854775808"})
    EXPECT_EQ(h().call("GET", "/api/v1/vantles/discover?" + q).status, 400) << q;

  // Limits: 50 by default, at most 100; an empty search matches everything.
  h().db().exec("INSERT INTO vantles (name, slug, owner_id) SELECT 'bulk ' || g, 'bulk-' || g, '" +
                owner.id.to_string() + "' FROM generate_series(1, 120) g");
  // An unsuccessful answer counts as 0, so it shows up as a wrong number and not as a failed parse
  // of an error body.
  auto count = [&](const std::string& q) {
    auto r = h().call("GET", "/api/v1/vantles/discover" + q);
    return r.status == 200 ? boost::json::parse(r.body).as_array().size() : size_t{0};
  };
  // The 120 bulk rows lie above both bounds, so a result of 50 or 100 comes from the limit and not
  // from a lack of rows.
  EXPECT_EQ(count(""), 50u);
  EXPECT_EQ(count("?limit=1000"), 100u);
  EXPECT_EQ(count("?search=&limit=1000"), 100u);
  EXPECT_EQ(count("?limit=99"), 99u);
  // The literal path wins over {slug}, even for a vantle called "discover".
  create_vantle(owner, "discover");
  // The opening bracket tells the routes apart: discovery answers with an array, while reading the
  // vantle called "discover" would give an object.
  auto r = get("/api/v1/vantles/discover?search=qzd-", owner);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.front(), '[');
  // Only the exact path is taken by discovery. One segment further, "discover" is again an
  // ordinary slug.
  EXPECT_EQ(get("/api/v1/vantles/discover/members", owner).status, 200);
}

TEST_F(VantlesTest, ReadingOneVantleAndItsMembers) {
  auto owner = user("reader"), outsider = user("outsider"), member = user("member");
  auto priv = create_vantle(owner, "read-private", R"(,"is_public":false)");
  auto pub = create_vantle(owner, "read-public");
  // The row is inserted directly because a private vantle cannot be joined without an invite.
  // Joining one minute in the future puts this member firmly after the owner in the list sorted by
  // time.
  h().db().exec("INSERT INTO vantle_members (vantle_id, user_id, joined_at) VALUES ('" + priv + "', '" +
                member.id.to_string() + "', NOW() + INTERVAL '1 minute')");
  const auto not_member = error_body("Not a member of this vantle");
  const auto not_found = error_body("Vantle not found");
  struct Case {
    std::string target;
    const TestUser* who;
    int status;
    std::string body;  // empty: not compared
  };
  // Visibility differs by route: an outsider may read a public vantle but not its member list.
  // Slugs are matched by case, so "READ-PUBLIC" is unknown, even to the owner.
  const std::vector<Case> cases = {
      {"/api/v1/vantles/read-private", &outsider, 403, not_member},
      {"/api/v1/vantles/read-private", &member, 200, ""},
      {"/api/v1/vantles/read-public", &outsider, 200, ""},
      {"/api/v1/vantles/READ-PUBLIC", &owner, 404, not_found},
      {"/api/v1/vantles/read-public/members", &outsider, 403, not_member},
      {"/api/v1/vantles/nowhere/members", &owner, 404, not_found},
      {"/api/v1/vantles/nowhere/members?page=x", &owner, 400, ""},  // the query is decoded first
  };
  for (const auto& c : cases) {
    auto r = get(c.target, *c.who);
    EXPECT_EQ(r.status, c.status) << c.target;
    if (!c.body.empty()) EXPECT_EQ(r.body, c.body) << c.target;
  }
  auto one = get("/api/v1/vantles/read-private", member);
  // The count is 2, so the member inserted directly is included.
  EXPECT_NE(one.body.find(R"("is_public":false,"member_count":2,"storage_used":0)"), std::string::npos) << one.body;

  // Members, earliest first, paged.
  auto members = get("/api/v1/vantles/read-private/members", member);
  ASSERT_EQ(members.status, 200) << members.body;
  auto list = boost::json::parse(members.body).as_array();
  ASSERT_EQ(list.size(), 2u);
  // Compares the whole entry as text, with the joining time copied from the answer. The display
  // name equals the username for this account.
  EXPECT_EQ(boost::json::serialize(list[1]),
            R"({"user_id":")" + member.id.to_string() + R"(","username":")" + member.username +
                R"(","display_name":")" + member.username + R"(","avatar_url":null,"joined_at":)" +
                boost::json::serialize(list[1].at("joined_at")) + R"(,"storage_contributed":0})");
  EXPECT_EQ(list[0].at("user_id").as_string(), owner.id.to_string());
  // With one entry per page, page 2 skips the owner and holds just the second member.
  auto second = boost::json::parse(get("/api/v1/vantles/read-private/members?page=2&limit=1", owner).body).as_array();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].at("user_id").as_string(), member.id.to_string());
  EXPECT_EQ(get("/api/v1/vantles/read-private/members?limit=-1", owner).status, 500);
  // The outsider sends the same limit as the owner above and gets 403, so membership is checked
  // before the list is fetched.
  EXPECT_EQ(get("/api/v1/vantles/read-private/members?limit=-1", outsider).status, 403);

  // The caller's own vantles by name, private ones included; none after leaving.
  auto mine = user("mine");
  create_vantle(mine, "mine-zeta");  // "Vantle mine-zeta"
  ASSERT_EQ(create(mine, R"({"name":"Aardvark","slug":"mine-aa","is_public":false})").status, 201);
  ASSERT_EQ(join("read-public", mine).status, 200);
  // Sorted by name, not by creation: "Aardvark" was made last but comes first, followed by "Vantle
  // mine-zeta" and "Vantle read-public".
  EXPECT_EQ(slugs_of(get("/api/v1/vantles", mine).body), "mine-aa,mine-zeta,read-public");
  // The first page of two takes the first pair, which leaves the third vantle alone on page 2.
  EXPECT_EQ(slugs_of(get("/api/v1/vantles?page=2&limit=2", mine).body), "read-public");
  ASSERT_EQ(post("/api/v1/vantles/read-public/leave", mine).status, 200);
  EXPECT_EQ(slugs_of(get("/api/v1/vantles", mine).body), "mine-aa,mine-zeta");
  EXPECT_EQ(get("/api/v1/vantles", outsider).body, "[]");
  (void)pub;
}

// ---- updating and deleting -----------------------------------------------

TEST_F(VantlesTest, UpdateRules) {
  // Three callers separate the rights: the owner, a member whose role lacks the needed permission,
  // and an administrator who is not the owner.
  auto owner = user("upd"), plain = user("updp"), admin = user("upda");
  auto id = create_vantle(owner, "upd-v", R"(,"description":"first")");
  ASSERT_EQ(join("upd-v", plain).status, 200);
  ASSERT_EQ(join("upd-v", admin).status, 200);
  // Neither KICK_MEMBERS nor the unnamed bit 0x400 allows editing, so holding some role is not
  // enough.
  grant(id, plain, access::permissions::KICK_MEMBERS | 0x400);
  grant(id, admin, access::permissions::ADMINISTRATOR);
  auto patch = [&](const TestUser& u, const std::string& body, const std::string& slug = "upd-v") {
    return h().call_json("PATCH", "/api/v1/vantles/" + slug, body, h().bearer(u));
  };
  // In SQL, joining null to text gives null for the whole string. The coalesce prevents that and
  // keeps a null description distinct from an empty one.
  auto row = [&] {
    return scalar(
        "SELECT name || '|' || coalesce(description, '<null>') || '|' || is_public FROM vantles WHERE id = '" + id +
        "'");
  };
  // Moves the time back by a day, so that `updated_recently` can tell a fresh update from the
  // value set at creation.
  auto age_updated_at = [&] {
    h().db().exec("UPDATE vantles SET updated_at = NOW() - INTERVAL '1 day' WHERE id = '" + id + "'");
  };
  auto updated_recently = [&] {
    return scalar("SELECT updated_at > NOW() - INTERVAL '1 hour' FROM vantles WHERE id = '" + id + "'");
  };

  auto refused = patch(plain, R"({"name":"Nope"})");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, error_body("Insufficient permissions"));
  EXPECT_EQ(patch(owner, "{}", "UPD-V").body, error_body("Vantle not found"));
  // The first body pairs a bad name with a valid `is_public`. The row is compared afterwards, so a
  // handler that stored the valid field before refusing the name would be caught. The second name
  // is 102 bytes as sent.
  for (const std::string& body : std::vector<std::string>{R"({"name":" \t ","is_public":false})",
                                                          R"({"name":" )" + std::string(100, 'a') + R"( "})"}) {
    auto r = patch(owner, body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, error_body("Name must be 1-100 characters")) << body;
  }
  EXPECT_EQ(row(), "Vantle upd-v|first|true");

  // No field, or only nulls: unchanged, but updated_at moves.
  for (const std::string body : {"{}", R"({"name":null,"description":null,"is_public":null})"}) {
    // Repeated on each pass; otherwise the update made for "{}" would make the second body look
    // successful too.
    age_updated_at();
    auto r = patch(owner, body);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(row(), "Vantle upd-v|first|true");
    EXPECT_EQ(updated_recently(), "t") << body;
  }
  // An administrator may edit without being the owner. An empty description replaces "first",
  // whereas the null in the loop above left it alone.
  auto r = patch(admin, R"({"name":" Renamed ","description":"","is_public":false})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto v = boost::json::parse(r.body).as_object();
  EXPECT_EQ(
      r.body,
      R"({"id":")" + id + R"(","name":" Renamed ","slug":"upd-v","description":"","owner_id":")" +
          owner.id.to_string() +
          R"(","icon_url":null,"banner_url":null,"is_public":false,"member_count":3,"storage_used":0,"created_at":)" +
          boost::json::serialize(v.at("created_at")) + "}");
  EXPECT_EQ(row(), " Renamed ||false");
  // Private now: gone from discovery, closed to direct joining.
  EXPECT_EQ(h().call("GET", "/api/v1/vantles/discover?search=Renamed").body, "[]");
  // A new account is used because `plain` and `admin` are already members.
  EXPECT_EQ(join("upd-v", user("late")).status, 403);
}

// Puts a row into each table the deletion has to clear, blocks the deletion once to see that
// nothing is lost, and then removes the obstacle and deletes for real.
TEST_F(VantlesTest, DeleteIsOwnerOnlyAndAllOrNothing) {
  auto owner = user("del"), admin = user("dela"), banned = user("delb");
  auto id = create_vantle(owner, "del-v");
  ASSERT_EQ(join("del-v", admin).status, 200);
  // ADMINISTRATOR was enough for editing, but deletion asks for the owner and ignores permissions.
  grant(id, admin, access::permissions::ADMINISTRATOR);
  // The ban and the invite are inserted directly; they exist so that the counts below have
  // something to lose.
  h().db().exec("INSERT INTO vantle_bans (vantle_id, user_id, banned_by) VALUES ('" + id + "', '" +
                banned.id.to_string() + "', '" + owner.id.to_string() + "')");
  h().db().exec("INSERT INTO invites (vantle_id, code, created_by) VALUES ('" + id + "', 'delinv01', '" +
                owner.id.to_string() + "')");
  auto del = [&](const TestUser& u, const std::string& slug = "del-v") {
    return h().call("DELETE", "/api/v1/vantles/" + slug, h().bearer(u));
  };
  // The request can be sent twice, for body and status, because a refusal changes nothing.
  EXPECT_EQ(del(admin).body, error_body("Only the owner can delete a vantle"));
  EXPECT_EQ(del(admin).status, 403);
  EXPECT_EQ(del(owner, "DEL-V").body, error_body("Vantle not found"));

  // A wall post naming the vantle outlives it. A trigger of a platform rule
  // cannot (its vantle column is not nullable): it blocks the deletion, and
  // nothing changes, the post's reference and the slug's entry included.
  auto post = scalar("INSERT INTO posts (author_id, content, vantle_id) VALUES ('" + owner.id.to_string() +
                     "', 'hi', '" + id + "') RETURNING id");
  // The rule has platform scope and names no vantle, so it does not disappear with this one, and
  // neither does the trigger that points at both.
  auto rule = scalar("INSERT INTO automod_rules (scope, rule_type, config, action, created_by) VALUES "
                     "('platform', 'keyword', '{}', 'flag', '" + owner.id.to_string() + "') RETURNING id");
  h().db().exec("INSERT INTO automod_triggers (rule_id, user_id, vantle_id, action_taken) VALUES ('" + rule + "', '" +
                owner.id.to_string() + "', '" + id + "', 'flag')");
  auto blocked = del(owner);
  EXPECT_EQ(blocked.status, 409);
  EXPECT_EQ(blocked.body, error_body("Vantle cannot be deleted while automod triggers of platform rules refer to it"));
  // The post still refers to the vantle. Had the deletion cleared such references and then failed
  // without rolling back, this would be null.
  EXPECT_EQ(scalar("SELECT vantle_id FROM posts WHERE id = '" + post + "'"), id);
  // One string covers seven tables, in this order: vantles, namespace, members, text channels,
  // roles, bans, invites. It is evaluated anew on each call, so the same check serves before and
  // after the deletion.
  auto counts = [&] {
    return scalar("SELECT (SELECT count(*) FROM vantles WHERE id = '" + id +
                  "') || '/' || "
                  "(SELECT count(*) FROM namespace WHERE name = 'del-v') || '/' || "
                  "(SELECT count(*) FROM vantle_members WHERE vantle_id = '" +
                  id +
                  "') || '/' || "
                  "(SELECT count(*) FROM text_vantles WHERE vantle_id = '" +
                  id +
                  "') || '/' || "
                  "(SELECT count(*) FROM roles WHERE vantle_id = '" +
                  id +
                  "') || '/' || "
                  "(SELECT count(*) FROM vantle_bans WHERE vantle_id = '" +
                  id +
                  "') || '/' || "
                  "(SELECT count(*) FROM invites WHERE vantle_id = '" +
                  id + "')");
  };
  // The two members are the owner and the administrator, and the two text channels are those of
  // the default template; the other tables hold one row each.
  EXPECT_EQ(counts(), "1/1/2/2/1/1/1");
  // The slug is still claimed after the blocked deletion, so nobody else can take it.
  EXPECT_EQ(create(user("claim"), R"({"name":"N","slug":"del-v"})").status, 409);

  // Removes the one obstacle; the rule itself can stay, since it does not refer to the vantle.
  h().db().exec("DELETE FROM automod_triggers WHERE rule_id = '" + rule + "'");
  auto ok = del(owner);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, message_body("Vantle deleted"));
  EXPECT_EQ(counts(), "0/0/0/0/0/0/0");
  // The post keeps its content and loses only the reference.
  EXPECT_EQ(scalar("SELECT content || ' ' || coalesce(vantle_id::text, 'null') FROM posts WHERE id = '" + post + "'"),
            "hi null");
  EXPECT_EQ(get("/api/v1/vantles/del-v", owner).status, 404);
  // Deleting again finds no such slug and answers 404, so a repeated request does no harm.
  EXPECT_EQ(del(owner).status, 404);
  // The slug is free again.
  EXPECT_EQ(create(user("again"), R"({"name":"N","slug":"del-v"})").status, 201);
}

// A deletion that looked the vantle up, then finds it gone when it locks
// the row (deleted meanwhile, its slug since taken by another vantle),
// answers 404 and leaves the new holder's name claim alone: released by the
// name, the slug would have been free for an account to take.
TEST_F(VantlesTest, ADeletionThatFindsTheVantleGoneLeavesTheNewHoldersClaim) {
  auto first = user("race"), second = user("racb");
  // The id is kept because it is all that a deletion already under way still has after its lookup.
  const auto stale = create_vantle(first, "race-v");
  ASSERT_FALSE(stale.empty());
  // The vantle goes underneath, as a concurrent deletion removes it, and a
  // new vantle takes the slug.
  h().db().exec("DELETE FROM namespace WHERE entity_id = '" + stale + "'");
  // Both rows have to go: either the vantle's slug or its claim in `namespace` would keep the
  // second vantle from being created.
  h().db().exec("DELETE FROM vantles WHERE id = '" + stale + "'");
  const auto fresh = create_vantle(second, "race-v");
  ASSERT_FALSE(fresh.empty());

  // Calls the store with the old id and skips the route. A request by slug would look up the new
  // vantle and could not reproduce the race.
  auto removed = h().run(vantles::store::remove(h().state().db, VantleId(*Uuid::parse(stale))));
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().status(), 404);
  EXPECT_EQ(removed.error().message(), "Vantle not found");
  // The claim must still name the new vantle. A removal by slug would have deleted it here, since
  // both vantles use the same one.
  EXPECT_EQ(scalar("SELECT entity_type || ' ' || entity_id FROM namespace WHERE name = 'race-v'"), "vantle " + fresh);
  EXPECT_EQ(scalar("SELECT count(*) FROM vantles WHERE id = '" + fresh + "'"), "1");
  // 409 confirms the effect from outside: the slug is not free for a third user.
  EXPECT_EQ(create(user("racc"), R"({"name":"N","slug":"race-v"})").status, 409);

  // The same call for the live vantle still deletes it and frees the slug.
  ASSERT_TRUE(h().run(vantles::store::remove(h().state().db, VantleId(*Uuid::parse(fresh)))));
  // Both the claim and the vantle are gone, so the 404 above came from the old id and not from a
  // removal that never works.
  EXPECT_EQ(scalar("SELECT count(*) FROM namespace WHERE name = 'race-v'"), "0");
  EXPECT_EQ(scalar("SELECT count(*) FROM vantles WHERE slug = 'race-v'"), "0");
}

// ---- joining and leaving -------------------------------------------------

TEST_F(VantlesTest, JoinAndLeave) {
  auto owner = user("jl"), joiner = user("jlj"), banned = user("jlb"), lapsed = user("jll");
  auto pub = create_vantle(owner, "jl-pub");
  auto priv = create_vantle(owner, "jl-priv", R"(,"is_public":false)");
  // `expires` is inserted as an SQL expression, so a caller passes "NULL" for a ban without an end
  // or a calculation based on NOW().
  auto ban = [&](const TestUser& u, const std::string& expires) {
    h().db().exec("INSERT INTO vantle_bans (vantle_id, user_id, banned_by, expires_at) VALUES ('" + pub + "', '" +
                  u.id.to_string() + "', '" + owner.id.to_string() + "', " + expires + ")");
  };
  ban(banned, "NULL");
  // Ended one second ago. The row still exists, so the join that succeeds below shows that the end
  // time is compared and not just the presence of a ban.
  ban(lapsed, "NOW() - INTERVAL '1 second'");
  // Makes the joiner a member of the private vantle, so that the 403 below, in place of a 409,
  // proves that privacy is checked before membership.
  h().db().exec("INSERT INTO vantle_members (vantle_id, user_id) VALUES ('" + priv + "', '" + joiner.id.to_string() +
                "')");

  const std::string private_text = "This vantle is private \xE2\x80\x94 use an invite link";
  const std::string owner_text = "Owner cannot leave \xE2\x80\x94 transfer ownership or delete the vantle";
  struct Case {
    std::string action;
    std::string slug;
    const TestUser* who;
    int status;
    std::string body;
  };
  // The rows run in order and build on each other: the first join succeeds, and that is why the
  // same request in the second row conflicts.
  const std::vector<Case> cases = {
      {"join", "jl-pub", &joiner, 200, message_body("Joined vantle")},
      {"join", "jl-pub", &joiner, 409, error_body("Already a member")},
      {"join", "jl-pub", &owner, 409, error_body("Already a member")},
      {"join", "jl-priv", &joiner, 403, R"({"error":")" + private_text + "\"}"},  // privacy before membership
      {"join", "jl-pub", &banned, 403, error_body("You are banned from this vantle")},
      {"join", "jl-pub", &lapsed, 200, message_body("Joined vantle")},
      {"join", "JL-PUB", &joiner, 404, error_body("Vantle not found")},
      {"leave", "JL-PUB", &joiner, 404, error_body("Vantle not found")},
      {"leave", "jl-pub", &owner, 403, R"({"error":")" + owner_text + "\"}"},
      {"leave", "jl-pub", &banned, 200, message_body("Left vantle")},  // not a member: same answer
  };
  for (const auto& c : cases) {
    auto r = post("/api/v1/vantles/" + c.slug + "/" + c.action, *c.who);
    EXPECT_EQ(r.status, c.status) << c.action << " " << c.slug << " by " << c.who->username;
    EXPECT_EQ(r.body, c.body) << c.action << " " << c.slug << " by " << c.who->username;
  }
  // The three are the owner, the joiner and the user whose ban has lapsed; the banned user was
  // never added.
  EXPECT_EQ(scalar("SELECT count(*) FROM vantle_members WHERE vantle_id = '" + pub + "'"), "3");
  // A banned user keeps being refused even with a membership row.
  h().db().exec("INSERT INTO vantle_members (vantle_id, user_id) VALUES ('" + pub + "', '" + banned.id.to_string() +
                "')");
  // With a membership row, a 409 would also be conceivable. The 403 shows that the ban is checked
  // first.
  EXPECT_EQ(join("jl-pub", banned).status, 403);

  // Leaving takes the roles and the mute along; joining again starts afresh.
  grant(pub, joiner, access::permissions::KICK_MEMBERS, 3);
  // Sets a mute and an old joining time, so that a row brought back from before would differ
  // visibly from a new one.
  h().db().exec(
      "UPDATE vantle_members SET muted_until = NOW() + INTERVAL '1 day', joined_at = NOW() - INTERVAL '1 day' "
      "WHERE user_id = '" +
      joiner.id.to_string() + "'");
  ASSERT_EQ(post("/api/v1/vantles/jl-pub/leave", joiner).body, message_body("Left vantle"));
  // The joiner's link to the role is gone, while the next check finds the role itself still in the
  // vantle for others to hold.
  EXPECT_EQ(scalar("SELECT count(*) FROM member_roles WHERE vantle_id = '" + pub + "' AND user_id = '" +
                   joiner.id.to_string() + "'"),
            "0");
  EXPECT_EQ(scalar("SELECT count(*) FROM roles WHERE vantle_id = '" + pub + "'"), "1");
  ASSERT_EQ(join("jl-pub", joiner).status, 200);
  // No mute and a recent joining time together mean that a new row was made; the old one was dated
  // a day back.
  EXPECT_EQ(scalar("SELECT (muted_until IS NULL) || '|' || (joined_at > NOW() - INTERVAL '1 hour') FROM vantle_members "
                   "WHERE vantle_id = '" +
                   pub + "' AND user_id = '" + joiner.id.to_string() + "'"),
            "true|true");
}

TEST_F(VantlesTest, LeavingBelowTheUsedBytesOpensAGracePeriod) {
  auto owner = user("gr"), giver = user("grg");
  auto id = create_vantle(owner, "gr-v");
  ASSERT_EQ(join("gr-v", giver).status, 200);
  // The giver supplies all of the storage: the owner contributes 0, so when the giver leaves, the
  // available amount falls from 100 to 0.
  h().db().exec("UPDATE vantle_members SET storage_contributed = 100 WHERE user_id = '" + giver.id.to_string() + "'");
  h().db().exec("UPDATE vantles SET storage_used = 80 WHERE id = '" + id + "'");
  EXPECT_EQ(post("/api/v1/vantles/gr-v/leave", giver).body, message_body("Left vantle"));
  // With 80 bytes used and nothing contributed any more, the overage is 80. The leave itself is
  // not refused; the shortage is recorded as one unresolved period of 90 days. A second period
  // would add another entry to the aggregate and fail the comparison.
  EXPECT_EQ(scalar("SELECT string_agg(overage_bytes || '|' || resolved || '|' || (expires_at - started_at), ',') "
                   "FROM storage_grace_periods WHERE vantle_id = '" +
                   id + "'"),
            "80|false|90 days");
}

TEST_F(VantlesTest, DescriptionsOverTheBoundAreRefusedBeforeAnyWrite) {
  auto owner = user("desc");
  create_vantle(owner, "desc-v", R"(,"description":"kept")");
  // One character over the bound and exactly on it, so that a mistake of one in either direction
  // is noticed.
  const std::string over(4001, 'd'), at(4000, 'd');
  const std::string refusal = "Description must be at most 4000 characters";
  const std::string before = scalar("SELECT count(*) FROM vantles") + "/" + scalar("SELECT count(*) FROM namespace");

  struct Case {
    std::string method, target, body;
  };
  // Creating and editing must apply the same bound. The PATCH also carries a valid new name, which
  // must not be stored when the description is refused.
  const std::vector<Case> cases = {
      {"POST", "/api/v1/vantles", R"({"name":"N","slug":"desc-long","description":")" + over + "\"}"},
      {"PATCH", "/api/v1/vantles/desc-v", R"({"name":"Renamed","description":")" + over + "\"}"},
  };
  for (const auto& c : cases) {
    auto r = h().call_json(c.method, c.target, c.body, h().bearer(owner));
    EXPECT_EQ(r.status, 400) << c.method;
    EXPECT_EQ(r.body, error_body(refusal)) << c.method;
  }
  // The refused POST left neither a vantle nor a claim on its slug.
  EXPECT_EQ(scalar("SELECT count(*) FROM vantles") + "/" + scalar("SELECT count(*) FROM namespace"), before);
  // Neither the description nor the name was changed, so the PATCH was refused as a whole.
  EXPECT_EQ(scalar("SELECT name || '|' || description FROM vantles WHERE slug = 'desc-v'"), "Vantle desc-v|kept");

  create_vantle(owner, "desc-at", R"(,"description":")" + at + "\"");
  auto r = h().call_json("PATCH", "/api/v1/vantles/desc-v", R"({"description":")" + at + "\"}", h().bearer(owner));
  EXPECT_EQ(r.status, 200) << r.body;
  // Two rows have the full length: the vantle created with it and the one edited to it, so neither
  // path cuts the text short.
  EXPECT_EQ(scalar("SELECT count(*) FROM vantles WHERE length(description) = 4000"), "2");
}
