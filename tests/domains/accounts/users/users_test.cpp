// The caller's own profile routes through the real frame, against a fresh
// database and the stand-in object store (DAVREL_TEST_SEAWEEDFS_URL).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <curl/curl.h>

#include <cstdlib>

#include "domains/accounts/users_routes.hpp"
#include "openapi/document.hpp"
#include "support/app/harness.hpp"
#include "support/process.hpp"
#include "web/router.hpp"

using namespace davrel;
using test::AppHarness;
using test::HeaderList;

namespace {

void register_users(const app::Groups& g) { users::register_routes(g); }

// Takes `a` by value, so a shared constant such as kMultipart stays unchanged. Entries of `b` are
// appended, and a repeated name is not replaced.
HeaderList with(HeaderList a, const HeaderList& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The text is not escaped, so it must contain no quote or backslash.
std::string error_body(std::string_view text) { return R"({"error":")" + std::string(text) + R"("})"; }

// A form with one part per entry: its header lines, then its content.
std::string form(const std::vector<std::pair<std::string, std::string>>& parts, const std::string& boundary = "XyZ") {
  // `head` must end each of its header lines with its own CRLF; the CRLF added after it is the
  // blank line that closes the headers. "Content-Type: image/png\r\n" with content "x" becomes
  // "--XyZ\r\nContent-Type: image/png\r\n\r\nx\r\n". An empty head makes a part without headers.
  std::string out;
  for (const auto& [head, content] : parts) out += "--" + boundary + "\r\n" + head + "\r\n" + content + "\r\n";
  // The closing delimiter has two more dashes; without it the last part would never end.
  return out + "--" + boundary + "--\r\n";
}

// The boundary must equal form()'s default and the one in the bodies written out by hand.
const HeaderList kMultipart = {{"content-type", "multipart/form-data; boundary=XyZ"}};

// The status stays 0 when the transfer fails, so a store that cannot be reached shows up as a
// wrong status.
struct Fetched {
  long status = 0;
  std::string body;
  std::string content_type;
  std::string disposition;
};

// libcurl may deliver the data in several pieces without a terminating zero, hence the append with
// a length. Returning any other count than the one received would make it abort the transfer.
// Bodies and header lines are both gathered this way.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// GET from the test thread, as a browser would fetch the avatar.
Fetched fetch(const std::string& url) {
  Fetched f;
  std::string headers;
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &f.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &collect);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &headers);
  // Bounds the wait, so a store that hangs fails the test instead of blocking the run.
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 10L);
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &f.status);
  curl_easy_cleanup(c);
  // Searching for the line break before the name finds it only at the start of a line, never
  // inside another header's value. The match is case-sensitive, so the store has to send
  // lower-case names; an absent header gives an empty string.
  auto header = [&](const std::string& name) {
    auto at = headers.find("\r\n" + name + ": ");
    if (at == std::string::npos) return std::string();
    // Skips the name and four more characters: the CR and LF before it, and the colon and space
    // after it.
    at += name.size() + 4;
    return headers.substr(at, headers.find("\r\n", at) - at);
  };
  f.content_type = header("content-type");
  f.disposition = header("content-disposition");
  return f;
}

// GoogleTest builds a new fixture for each test, so each one starts with its own harness and a
// newly created ann.
class Users : public ::testing::Test {
 protected:
  void SetUp() override {
    test::required_env("DAVREL_TEST_SEAWEEDFS_URL");
    ann_ = h_.create_user("ann");
    // A fixed creation time keeps the replies byte-exact.
    h_.db().exec("UPDATE users SET created_at = '2024-05-01T12:34:56.789Z', updated_at = '2024-05-02T00:00:00Z' "
                 "WHERE id = '" + ann_.id.to_string() + "'");
  }
  // `expr` goes into the SQL as it stands, so it can be a column or a whole comparison, which
  // comes back as the text "t" when it holds.
  std::string column(const std::string& expr) {
    return h_.db().scalar("SELECT " + expr + " FROM users WHERE id = '" + ann_.id.to_string() + "'");
  }
  // The arguments are JSON literals, quotes included, so null and a string fit the same slot. The
  // keys stand in the order of the reply, because the tests compare whole bodies as text.
  std::string profile(std::string_view avatar = "null", std::string_view bio = "null",
                      std::string_view display_name = "\"ann\"") {
    return R"({"id":")" + ann_.id.to_string() + R"(","email":"ann@example.com","username":"ann","display_name":)" +
           std::string(display_name) + R"(,"avatar_url":)" + std::string(avatar) + R"(,"bio":)" + std::string(bio) +
           R"(,"mfa_enabled":false,"subscription":"free","created_at":"2024-05-01T12:34:56.789Z"})";
  }
  http::Response patch(const std::string& body) {
    return h_.call_json("PATCH", "/api/v1/users/me", body, h_.bearer(ann_));
  }
  // The content type is a separate argument so that a test can send a wrong one, or none by
  // passing {}.
  http::Response upload(const std::string& body, HeaderList type = kMultipart) {
    return h_.call("POST", "/api/v1/users/me/avatar", with(type, h_.bearer(ann_)), body);
  }

  AppHarness h_{register_users};
  test::TestUser ann_;
};

TEST_F(Users, ProfileReplyIsByteExact) {
  auto r = h_.call("GET", "/api/v1/users/me", h_.bearer(ann_));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.get("content-type"), "application/json");
  EXPECT_EQ(r.body, profile());

  // Written straight to the database, since the update request has no field for the avatar, the
  // MFA flag or the subscription.
  h_.db().exec("UPDATE users SET avatar_url = 'http://store/1,0a', bio = 'hi \"there\"', mfa_enabled = true, "
               "subscription = 'pro' WHERE id = '" + ann_.id.to_string() + "'");
  r = h_.call("GET", "/api/v1/users/me", h_.bearer(ann_));
  auto expected = profile(R"("http://store/1,0a")", R"("hi \"there\"")");
  // Replaces the first match only, which is the right one because nothing earlier in this reply
  // contains "false", nor "free" for the next line.
  expected.replace(expected.find("false"), 5, "true");
  expected.replace(expected.find("free"), 4, "pro");
  EXPECT_EQ(r.body, expected);

  EXPECT_EQ(h_.call("GET", "/api/v1/users/me").status, 401);
}

TEST_F(Users, AMissingAccountIsNotFound) {
  h_.db().exec("DELETE FROM namespace WHERE entity_id = '" + ann_.id.to_string() + "'; DELETE FROM users WHERE id = '" +
               ann_.id.to_string() + "'");
  // The bearer still authenticates after the row is gone, so the answer is 404 and not 401. Even
  // the empty update, which has nothing to write, must notice the missing account.
  for (auto r : {h_.call("GET", "/api/v1/users/me", h_.bearer(ann_)), patch(R"({"bio":"x"})"), patch("{}")}) {
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, error_body("User not found"));
  }
}

TEST_F(Users, ProfileUpdateRules) {
  // The name's limit of 50 is counted in UTF-8 bytes, 3 for this sign: 17 of them are 51 bytes and
  // refused, while 16 plus "ab" are exactly 50 and pass.
  const std::string three_byte = "\xe2\x82\xac";  // €
  std::string cjk17, cjk16;
  for (int i = 0; i < 17; ++i) cjk17 += three_byte;
  for (int i = 0; i < 16; ++i) cjk16 += three_byte;
  // Also the answer for a name of nothing but white space, Unicode spaces such as U+3000 included,
  // even when its length is in range.
  const std::string name_rule = error_body("Display name must be 1-50 characters");
  const std::string bio_rule = error_body("Bio must be 500 characters or fewer");
  // The cases run in order against one row. After a refusal the expected values are those an
  // earlier case stored, so moving or removing a case changes what the later ones must expect.
  struct Case {
    std::string body;
    int status;
    std::string stored_name;  // after the request
    std::string stored_bio;   // "<null>" for NULL
  } cases[] = {
      // Surrounding white space counts for the length and is stored.
      {R"({"display_name":"  Bob  "})", 200, "  Bob  ", "<null>"},
      {R"({"display_name":"   "})", 400, "  Bob  ", "<null>"},
      {R"({"display_name":"\u3000\u00a0\t"})", 400, "  Bob  ", "<null>"},
      {R"({"display_name":""})", 400, "  Bob  ", "<null>"},
      {"{\"display_name\":\"" + std::string(50, 'n') + "\"}", 200, std::string(50, 'n'), "<null>"},
      {"{\"display_name\":\"" + std::string(51, 'n') + "\"}", 400, std::string(50, 'n'), "<null>"},
      {"{\"display_name\":\"" + cjk17 + "\"}", 400, std::string(50, 'n'), "<null>"},
      {"{\"display_name\":\"" + cjk16 + "ab\"}", 200, cjk16 + "ab", "<null>"},
      {"{\"bio\":\"" + std::string(500, 'b') + "\"}", 200, cjk16 + "ab", std::string(500, 'b')},
      {"{\"bio\":\"" + std::string(501, 'b') + "\"}", 400, cjk16 + "ab", std::string(500, 'b')},
      // Both wrong: the display name is named.
      {"{\"display_name\":\" \",\"bio\":\"" + std::string(501, 'b') + "\"}", 400, cjk16 + "ab", std::string(500, 'b')},
      // An empty bio is stored as an empty text; the bio is not trimmed.
      {R"({"bio":""})", 200, cjk16 + "ab", ""},
      {R"({"bio":"  x  ","display_name":"Ann"})", 200, "Ann", "  x  "},
      // The array form, in declaration order.
      {R"(["Array", "from array"])", 200, "Array", "from array"},
  };
  for (const auto& k : cases) {
    auto r = patch(k.body);
    EXPECT_EQ(r.status, k.status) << k.body << " → " << r.body;
    // Looking for the field name is enough to choose the message, because each refused body in the
    // table that has a display name fails on that name, even when its bio is too long as well.
    if (k.status == 400)
      EXPECT_EQ(r.body, k.body.find("display_name") != std::string::npos ? name_rule : bio_rule) << k.body;
    // Read back after refusals too, to show that a refused request stores neither field.
    EXPECT_EQ(column("display_name"), k.stored_name) << k.body;
    // COALESCE tells NULL apart from an empty text, which the case with an empty bio needs.
    EXPECT_EQ(column("COALESCE(bio, '<null>')"), k.stored_bio) << k.body;
  }
  // The reply is the profile as read after the write.
  auto r = patch(R"({"display_name":"Ann \"A\""})");
  // "from array" is the bio that the table's last case left behind.
  EXPECT_EQ(r.body, profile("null", R"("from array")", R"("Ann \"A\"")"));
}

TEST_F(Users, AnUpdateWithoutFieldsWritesNothing) {
  // Null counts as absent and unknown keys are ignored, so none of these bodies names anything to
  // change.
  for (const char* body : {"{}", R"({"display_name":null,"bio":null})", R"({"other":"ignored"})"}) {
    auto r = patch(body);
    EXPECT_EQ(r.status, 200) << body;
    EXPECT_EQ(r.body, profile()) << body;
    // A write would move updated_at, as the patch below shows; SetUp's value still standing means
    // the row was not touched.
    EXPECT_EQ(column("updated_at = '2024-05-02T00:00:00Z'"), "t") << body;
  }
  EXPECT_EQ(patch(R"({"bio":"x"})").status, 200);
  // The window of a minute is wide enough for a slow run and still far from SetUp's fixed date.
  EXPECT_EQ(column("updated_at > NOW() - INTERVAL '1 minute'"), "t");

  // The frame refuses bodies that do not decode, before the handler.
  EXPECT_EQ(patch(R"({"bio":5})").status, 422);
  EXPECT_EQ(patch(R"({"bio":"a","bio":"b"})").status, 422);
  // The array form has to supply both fields, unlike the object form.
  EXPECT_EQ(patch(R"(["only one"])").status, 422);
  // The same body was accepted above; here it comes without a content type, and that alone gets it
  // refused.
  EXPECT_EQ(h_.call("PATCH", "/api/v1/users/me", h_.bearer(ann_), R"({"bio":"x"})").status, 415);
  EXPECT_EQ(column("bio"), "x");
}

TEST_F(Users, AvatarIsStoredAndServedFromItsAddress) {
  // The length is given because the bytes contain zeros, at which the string would otherwise end:
  // 8 of signature, 4 of chunk length and 4 of chunk name.
  std::string image("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  // Adds 200,000 bytes that are not valid UTF-8, so a copy that was cut short or treated as text
  // would fail the comparison below.
  image += std::string(200'000, '\xab');
  auto r = upload(form({{"Content-Disposition: form-data; name=\"file\"; filename=\"me.png\"\r\n"
                         "Content-Type: image/png\r\n",
                         image}}));
  ASSERT_EQ(r.status, 200) << r.body;
  auto reply = boost::json::parse(r.body).as_object();
  // The reply holds the address and nothing else.
  ASSERT_EQ(reply.size(), 1u) << r.body;
  std::string url(reply.at("avatar_url").as_string());
  const std::string base = h_.state().seaweed.base_url();
  ASSERT_THAT(url, ::testing::StartsWith(base + "/"));
  EXPECT_EQ(column("avatar_url"), url);
  EXPECT_EQ(column("updated_at > NOW() - INTERVAL '1 minute'"), "t");
  // Fetched without a bearer token: the stored address has to be readable by itself.
  auto stored = fetch(url);
  EXPECT_EQ(stored.status, 200);
  EXPECT_EQ(stored.body, image);
  EXPECT_EQ(stored.content_type, "image/png");
  EXPECT_EQ(stored.disposition, "inline; filename=\"me.png\"");
  auto me = h_.call("GET", "/api/v1/users/me", h_.bearer(ann_));
  EXPECT_EQ(me.body, profile("\"" + url + "\""));

  // A second upload takes the record; the first object stays in the store.
  r = upload(form({{"Content-Disposition: form-data; name=\"file\"; filename=\"two.gif\"\r\n"
                    "Content-Type: image/gif\r\n",
                    "GIF89a"}}));
  ASSERT_EQ(r.status, 200) << r.body;
  std::string second(boost::json::parse(r.body).at("avatar_url").as_string());
  // Each upload gets an address of its own, so the first image is not overwritten.
  EXPECT_NE(second, url);
  EXPECT_EQ(column("avatar_url"), second);
  EXPECT_EQ(fetch(url).body, image);
  EXPECT_EQ(fetch(second).content_type, "image/gif");
}

TEST_F(Users, AvatarPartDefaults) {
  struct Case {
    std::string head;
    std::string content;
    std::string type;         // served content type
    std::string disposition;  // served file name header
  } cases[] = {
      // No content type: taken as PNG; no file name: "avatar".
      {"Content-Disposition: form-data; name=\"file\"\r\n", "x", "image/png", "inline; filename=\"avatar\""},
      // A text field named anything is the image; later parts are not read.
      {"Content-Disposition: form-data; name=\"note\"\r\n", "", "image/png", "inline; filename=\"avatar\""},
      // An unreadable media type falls back to PNG too.
      {"Content-Disposition: form-data; name=\"f\"; filename=\"a.jpg\"\r\nContent-Type: image\r\n", "jpg",
       "image/png", "inline; filename=\"a.jpg\""},
      // The declared type is normalised; the file name loses its backslashes.
      {"Content-Disposition: form-data; name=\"f\"; filename=\"C:\\dir\\b.webp\"\r\nContent-Type: IMAGE/WebP\r\n", "w",
       "image/webp", "inline; filename=\"C:dirb.webp\""},
  };
  for (const auto& k : cases) {
    // The second part is plain text, which would be refused as an avatar if it were looked at. A
    // 200 therefore shows that only the first part counts.
    auto r = upload(form({{k.head, k.content}, {"Content-Type: text/plain\r\n", "never read"}}));
    // Stops the whole test on a refusal, because the next line needs the address from a successful
    // reply.
    ASSERT_EQ(r.status, 200) << k.head << r.body;
    auto got = fetch(std::string(boost::json::parse(r.body).at("avatar_url").as_string()));
    EXPECT_EQ(got.body, k.content) << k.head;
    EXPECT_EQ(got.content_type, k.type) << k.head;
    EXPECT_EQ(got.disposition, k.disposition) << k.head;
  }
}

TEST_F(Users, AvatarRefusals) {
  // The same parser error appears behind two prefixes that tell the stage: "Multipart error: "
  // when a part's head is broken, "Failed to read file data: " when its content is.
  const std::string parse = "Error parsing `multipart/form-data` request";
  // Exactly the limit, 5,242,880 bytes. One more byte is refused in the table, while this size
  // alone passes at the end of the test.
  const std::string five_mib(5 * 1024 * 1024, 'p');
  struct Case {
    std::string name;
    std::string body;
    HeaderList type;
    std::string reply;
  } cases[] = {
      {"not an image", form({{"Content-Type: text/plain\r\n", "hello"}}), kMultipart,
       error_body("Avatar must be an image file")},
      {"svg", form({{"Content-Type: image/svg+xml\r\n", "<svg onload=alert(1)/>"}}), kMultipart,
       error_body("Avatar must be an image file")},
      {"svg, other spelling", form({{"Content-Type: Image/SVG+XML; charset=utf-8\r\n", "<svg/>"}}), kMultipart,
       error_body("Avatar must be an image file")},
      {"xml", form({{"Content-Type: application/xml\r\n", "<x/>"}}), kMultipart,
       error_body("Avatar must be an image file")},
      // The type is checked before the content is read.
      {"not an image, content never ends", "--XyZ\r\nContent-Type: text/plain\r\n\r\nhello", kMultipart,
       error_body("Avatar must be an image file")},
      {"over 5 MiB", form({{"Content-Type: image/png\r\n", five_mib + "p"}}), kMultipart,
       error_body("Avatar must be 5MB or smaller")},
      {"not multipart", "{}", {{"content-type", "application/json"}},
       error_body("Invalid `boundary` for `multipart/form-data` request")},
      {"no content type", form({{"", "x"}}), {}, error_body("Invalid `boundary` for `multipart/form-data` request")},
      {"no boundary", form({{"", "x"}}), {{"content-type", "multipart/form-data"}},
       error_body("Invalid `boundary` for `multipart/form-data` request")},
      {"no part", "--XyZ--\r\n", kMultipart, error_body("No file field in upload")},
      {"broken head", "--XyZ\r\nno colon\r\n\r\nx\r\n--XyZ--", kMultipart, error_body("Multipart error: " + parse)},
      {"content never ends", "--XyZ\r\nContent-Type: image/png\r\n\r\nx", kMultipart,
       error_body("Failed to read file data: " + parse)},
  };
  for (const auto& k : cases) {
    auto r = upload(k.body, k.type);
    EXPECT_EQ(r.status, 400) << k.name;
    EXPECT_EQ(r.body, k.reply) << k.name;
  }
  // Checked once after all the refusals: none of them may have set an avatar or moved updated_at.
  // The successful upload has to stay below these checks, since it changes both.
  EXPECT_EQ(column("COALESCE(avatar_url, '<null>')"), "<null>");
  EXPECT_EQ(column("updated_at = '2024-05-02T00:00:00Z'"), "t");

  // Exactly 5 MiB passes.
  auto r = upload(form({{"Content-Type: image/png\r\n", five_mib}}));
  // The body is larger than the transport's 2 MiB and still gets through, so the harness does not
  // apply that limit and the handler's own 5 MiB rule is what decides here.
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(fetch(std::string(boost::json::parse(r.body).at("avatar_url").as_string())).body.size(), five_mib.size());
}

TEST_F(Users, AvatarBodyOverTheServerLimitFailsReadingTheFile) {
  // The transport leaves a body over 2 MiB unread and flags it; the
  // handler meets it where the part's content would be read.
  http::Request req;
  req.method = "POST";
  req.target = "/api/v1/users/me/avatar";
  for (const auto& [k, v] : with(kMultipart, h_.bearer(ann_))) req.headers.add(k, v);
  req.body_too_large = true;
  auto r = h_.send(std::move(req));
  // The answer is the handler's 400 with its own message, not a separate status for oversized
  // bodies.
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, error_body("Failed to read file data: Error parsing `multipart/form-data` request"));
  EXPECT_EQ(column("COALESCE(avatar_url, '<null>')"), "<null>");
}

TEST(UsersStoreDown, AFailedStoreAnswers500AndKeepsTheRecord) {
  // A store that refuses connections.
  const char* before = std::getenv("DAVREL_TEST_SEAWEEDFS_URL");
  // Copied before setenv runs, because changing the variable may invalidate the text that getenv
  // returned. The pointer itself is used later only to tell whether the variable was set.
  std::string saved = before ? before : "";
  ::setenv("DAVREL_TEST_SEAWEEDFS_URL", ("http://127.0.0.1:" + std::to_string(test::free_port())).c_str(), 1);
  {
    // Created after the variable has been changed, and destroyed at the end of the block before it
    // is restored. This is why the test does not use the fixture, whose harness would already
    // exist by then.
    AppHarness h(register_users);
    auto ann = h.create_user("ann");
    auto r = h.call("POST", "/api/v1/users/me/avatar", with(kMultipart, h.bearer(ann)),
                    form({{"Content-Type: image/png\r\n", "png"}}));
    EXPECT_EQ(r.status, 500);
    // The caller is not told that the store was the cause.
    EXPECT_EQ(r.body, error_body("Internal server error"));
    // Needs no WHERE, since ann is the only user this test creates.
    EXPECT_EQ(h.db().scalar("SELECT COALESCE(avatar_url, '<null>') FROM users"), "<null>");
  }
  // Puts the environment back, whether the variable was set or absent, for tests that run later in
  // the same process.
  if (before) ::setenv("DAVREL_TEST_SEAWEEDFS_URL", saved.c_str(), 1);
  else ::unsetenv("DAVREL_TEST_SEAWEEDFS_URL");
}

TEST_F(Users, OperationsInTheApiDocument) {
  auto routes = test::module_routes(h_.state(), "users", &users::register_routes);
  auto doc = openapi::build_document(routes);
  // ADD_FAILURE does not stop the test, so each problem found is listed in one run.
  for (const auto& p : openapi::check_complete(routes, doc)) ADD_FAILURE() << p;
  auto json = doc.to_json();
  // Boost.JSON keeps keys in the order they were inserted and the comparison is on text, so a
  // changed key order fails too. A missing path or method throws and fails the test.
  auto op = [&](const char* path, const char* method) {
    return boost::json::serialize(json.at("paths").at(path).at(method));
  };
  const std::string bearer = R"("security":[{"bearer":[]}])";
  EXPECT_EQ(op("/api/v1/users/me", "get"),
            R"({"tags":["users"],"summary":"Get the current user's profile","operationId":"users_get_me",)"
            R"("responses":{"200":{"description":"User profile","content":{"application/json":{"schema":{"$ref":"#/components/schemas/UserProfileResponse"}}}},)"
            R"("401":{"description":"Not authenticated"}},)" +
                bearer + "}");
  // The first raw string needs the delimiter j because its summary contains a closing parenthesis
  // followed by a quote, which would end a plain raw string early.
  EXPECT_EQ(op("/api/v1/users/me", "patch"),
            R"j({"tags":["users"],"summary":"Update the current user's profile (display_name and/or bio)","operationId":"update_me",)j"
            R"("requestBody":{"content":{"application/json":{"schema":{"$ref":"#/components/schemas/UpdateProfileRequest"}}},"required":true},)"
            R"("responses":{"200":{"description":"Profile updated","content":{"application/json":{"schema":{"$ref":"#/components/schemas/UserProfileResponse"}}}},)"
            R"("400":{"description":"Invalid input"},"401":{"description":"Not authenticated"}},)" +
                bearer + "}");
  // The size in the description, 2097152 bytes, is 2 × 1024 × 1024: the transport's limit on the
  // whole body, not the 5 MiB that the handler allows for the image.
  EXPECT_EQ(op("/api/v1/users/me/avatar", "post"),
            R"({"tags":["users"],"summary":"Upload an avatar image for the current user",)"
            R"("description":"Every refusal is JSON, {\"error\":\"…\"}.","operationId":"upload_avatar",)"
            R"("requestBody":{"description":"A `multipart/form-data` form with one file part. Only the first part is read, )"
            R"(whatever its field name; the parts after it are ignored. The whole body, multipart framing included, is at )"
            R"(most 2097152 bytes; a larger one is not read and answers 400. A body that is not `multipart/form-data` with )"
            R"(a boundary answers 400 {\"error\":\"Invalid `boundary` for `multipart/form-data` request\"}.",)"
            R"("content":{"multipart/form-data":{"schema":{"type":"object","properties":{"file":{"type":"string",)"
            R"("format":"binary","description":"The image. Its `Content-Type` must be an `image/…` type other than SVG )"
            R"(and XML (`image/png` when absent)."}},"required":["file"]}}},"required":true},)"
            R"("responses":{"200":{"description":"Avatar uploaded","content":{"application/json":{"schema":{"$ref":"#/components/schemas/AvatarResponse"}}}},)"
            R"("400":{"description":"Bad request"},"401":{"description":"Not authenticated"}},)" +
                bearer + "}");
  const auto& schemas = json.at("components").at("schemas");
  // The properties are in alphabetical order, while the required list follows the order of the
  // reply in profile(). The two nullable fields, avatar_url and bio, are not required.
  EXPECT_EQ(boost::json::serialize(schemas.at("UserProfileResponse")),
            R"({"type":"object","properties":{"avatar_url":{"type":["string","null"]},"bio":{"type":["string","null"]},)"
            R"("created_at":{"type":"string","format":"date-time"},"display_name":{"type":"string"},"email":{"type":"string"},)"
            R"("id":{"type":"string","format":"uuid"},"mfa_enabled":{"type":"boolean"},"subscription":{"type":"string"},)"
            R"("username":{"type":"string"}},"required":["id","email","username","display_name","mfa_enabled","subscription","created_at"]})");
  // There is no required list, which agrees with the empty object being accepted as an update that
  // changes nothing.
  EXPECT_EQ(boost::json::serialize(schemas.at("UpdateProfileRequest")),
            R"({"type":"object","properties":{"bio":{"type":["string","null"]},"display_name":{"type":["string","null"]}}})");
  EXPECT_EQ(boost::json::serialize(schemas.at("AvatarResponse")),
            R"({"type":"object","properties":{"avatar_url":{"type":"string"}},"required":["avatar_url"]})");
}

}  // namespace
