/*
 * Sends requests through the in-memory test service and checks how handler inputs are decoded or
 * refused, and how handler outcomes become responses. as_alice carries a Bearer header that gets a
 * request past the caller guard, while tests that use call and request directly choose their own
 * credentials. The handlers echo what they were given, so a value found in the body shows that the
 * input was decoded and reached them. Where a test must show that no handler ran, it compares
 * handler_runs before and after.
 */
#include <gtest/gtest.h>

#include "web/harness.hpp"

using namespace webtest;

namespace {

// A well-formed UUID, for paths that must get through path decoding so that a later input is the
// one refused.
const std::string kUuid = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// Built on first use and then shared by the tests of this file, so the routes are set up once.
// Handler runs add up across tests, which is why they are compared and not checked against fixed
// numbers.
const http::Service& service() {
  static const http::Service s = make_test_service();
  return s;
}

// An empty content_type adds no header at all, which is a different case from a header with an
// unsupported value. too_large sets the request's flag directly, so the 413 case needs no
// oversized body.
http::Response as_alice(std::string method, std::string target, std::string content_type, std::string body,
                        bool too_large = false) {
  http::Request req = request(std::move(method), std::move(target), {{"authorization", "Bearer alice"}},
                              std::move(body));
  if (!content_type.empty()) req.headers.add("content-type", std::move(content_type));
  req.body_too_large = too_large;
  return call(service(), std::move(req));
}

}  // namespace

TEST(Inputs, EachRefusalHasItsStatusAndPlainTextMessage) {
  struct Case {
    const char* what;
    http::Response response;
    int status;
    std::string text;  // exact, or a prefix when `prefix` is set
    bool prefix;
  };
  // The slug need not exist anywhere: the handlers only echo it, so a refusal here comes from the
  // inputs and not from a lookup.
  const std::string vantle = "/api/v1/vantles/x";
  // Each request is sent while the table is being filled, before the first check runs. The array
  // cases separate two kinds of refusal: one element too many is a parse error (400), while "[]"
  // parses but has too few elements for the record (422). In "[]" the reported column 2 is the
  // closing bracket.
  const Case cases[] = {
      {"no content type", as_alice("PATCH", vantle, "", R"({"name":"a"})"), 415,
       "Expected request with `Content-Type: application/json`", false},
      {"text/plain", as_alice("PATCH", vantle, "text/plain", R"({"name":"a"})"), 415,
       "Expected request with `Content-Type: application/json`", false},
      {"json-like subtype", as_alice("PATCH", vantle, "application/jsonx", R"({"name":"a"})"), 415,
       "Expected request with `Content-Type: application/json`", false},
      {"json suffix without type", as_alice("PATCH", vantle, "text/x+json", R"({"name":"a"})"), 415,
       "Expected request with `Content-Type: application/json`", false},
      {"body over the limit", as_alice("PATCH", vantle, "application/json", "", true), 413,
       "Failed to buffer the request body: length limit exceeded", false},
      {"syntax", as_alice("PATCH", vantle, "application/json", R"({"name":)"), 400,
       "Failed to parse the request body as JSON: ", true},
      {"empty body", as_alice("PATCH", vantle, "application/json", ""), 400,
       "Failed to parse the request body as JSON: ", true},
      {"array longer than the record", as_alice("PATCH", vantle, "application/json", R"(["a", "b"])"), 400,
       "Failed to parse the request body as JSON: trailing characters at line 1 column 6", false},
      {"array shorter than the record", as_alice("PATCH", vantle, "application/json", "[]"), 422,
       "Failed to deserialize the JSON body into the target type: invalid length 0, expected struct UpdateRequest "
       "with 1 element at line 1 column 2",
       false},
      {"wrong type", as_alice("PATCH", vantle, "application/json", R"({"name":5})"), 422,
       "Failed to deserialize the JSON body into the target type: name", true},
      {"missing field", as_alice("PATCH", vantle, "application/json", "{}"), 422,
       "Failed to deserialize the JSON body into the target type: ", true},
      {"query", as_alice("GET", vantle + "/members?limit=abc", "", ""), 400, "Failed to deserialize query string: ",
       true},
      {"uuid path parameter", as_alice("GET", "/api/v1/social/posts/posts", "", ""), 400, "Invalid URL: ", true},
      {"second path parameter", as_alice("POST", vantle + "/kick/not-a-uuid", "", ""), 400, "Invalid URL: ", true},
      {"parameter not UTF-8", as_alice("GET", "/api/v1/vantles/%FF", "", ""), 400, "Invalid URL: ", true},
      {"caller never attached", as_alice("GET", "/api/v1/needs-caller", "", ""), 500,
       "Missing request extension: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.response.status, c.status);
    EXPECT_EQ(c.response.headers.get("content-type").value_or(""), "text/plain; charset=utf-8");
    // A prefix case ends in a detail that is not pinned word for word, but it must be there: a
    // body equal to the bare prefix fails the size check.
    if (c.prefix) {
      EXPECT_TRUE(c.response.body.starts_with(c.text)) << c.response.body;
      EXPECT_GT(c.response.body.size(), c.text.size()) << "a detail follows the prefix";
    } else {
      EXPECT_EQ(c.response.body, c.text);
    }
  }
}

// The type is compared without regard to case, surrounding spaces and well-formed parameters are
// ignored, and a "+json" suffix counts under "application/". A parameter without a value, an empty
// type or subtype, or a control byte makes the header count as not JSON, giving 415.
TEST(Inputs, JsonMediaTypesAccepted) {
  for (const char* ct : {"application/json", "application/json; charset=utf-8", "Application/JSON",
                         "application/merge-patch+json", "application/vnd.api+json;v=1", " application/json "}) {
    SCOPED_TRACE(ct);
    auto r = as_alice("PATCH", "/api/v1/vantles/x", ct, R"({"name":"new"})");
    EXPECT_EQ(r.status, 200) << r.body;
    // update_vantle answers with slug and name joined by "|", so "x|new" shows that both path and
    // body were decoded.
    EXPECT_NE(r.body.find("x|new"), std::string::npos);
  }
  for (const char* ct : {"application/json; charset", "application/", "/json", "json", "application/json\x01"}) {
    SCOPED_TRACE(ct);
    EXPECT_EQ(as_alice("PATCH", "/api/v1/vantles/x", ct, R"({"name":"new"})").status, 415);
  }
}

TEST(Inputs, DecodedInFixedOrderWhateverTheParameterOrder) {
  // mute_member declares body, query, path, caller: the caller is still
  // checked first, then path, query and body.
  const std::string good = "/api/v1/vantles/x/mute/" + kUuid;
  const std::string bad_path = "/api/v1/vantles/x/mute/nope";
  // Each request is wrong in every input from some step on, so the answer tells which step came
  // first. Here credentials, path, query and body are all bad, and 401 wins. The next lines repair
  // one input at a time.
  EXPECT_EQ(call(service(), request("POST", bad_path + "?limit=z", {}, "{")).status, 401);
  EXPECT_TRUE(as_alice("POST", bad_path + "?limit=z", "text/plain", "{").body.starts_with("Invalid URL: "));
  EXPECT_TRUE(as_alice("POST", good + "?limit=z", "text/plain", "{").body.starts_with("Failed to deserialize query"));
  // The body "{" is broken JSON too, yet the answer is 415 and not 400: the content type is looked
  // at before the body is parsed.
  EXPECT_EQ(as_alice("POST", good + "?limit=1", "text/plain", "{").status, 415);
  auto ok = as_alice("POST", good + "?limit=1", "application/json", R"({"name":"m"})");
  EXPECT_EQ(ok.status, 200);
  EXPECT_NE(ok.body.find(R"("arg":"m")"), std::string::npos);
}

TEST(Inputs, GuardsRunBeforeAnyDecoding) {
  // The counter is shared by the whole test program, so only its change means something here.
  int before = handler_runs();
  // Malformed UUID and malformed body, no credentials: the guard answers.
  auto r = call(service(), request("PATCH", "/api/v1/social/posts/not-a-uuid", {{"content-type", "text/plain"}}, "{"));
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, R"({"error":"Missing authorization"})");
  r = call(service(), request("PATCH", "/api/v1/vantles/x"));
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(handler_runs(), before);
}

// logout takes its body as an OptionalJson, which hands the handler the refusal instead of
// answering with it. The handler writes "none:" and the refusal's status: 415 without a content
// type, 400 for broken JSON.
TEST(Inputs, OptionalBodyNeverRefuses) {
  auto none = call(service(), request("POST", "/api/v1/auth/logout"));
  EXPECT_EQ(none.status, 200);
  EXPECT_NE(none.body.find("none:415"), std::string::npos);
  auto broken = call(service(), request("POST", "/api/v1/auth/logout", {{"content-type", "application/json"}}, "{"));
  EXPECT_NE(broken.body.find("none:400"), std::string::npos);
  auto given = call(service(), request("POST", "/api/v1/auth/logout", {{"content-type", "application/json"}},
                                       R"({"name":"tok"})"));
  EXPECT_NE(given.body.find("body:tok"), std::string::npos);
}

TEST(Inputs, StateWholeOrInPartAndTheRequestItself) {
  auto r = call(service(), request("GET", "/api/v1/state", {{"x-probe", "p1"}}));
  EXPECT_EQ(r.status, 200);
  // The four parts are the state's name by reference, the name from a copy, the id of the Pool
  // taken out of the state, and the x-probe header read from the request itself.
  EXPECT_NE(r.body.find("the-state|the-state|7|p1"), std::string::npos) << r.body;
}

TEST(Replies, HandlerOutcomesBecomeResponses) {
  auto created = as_alice("POST", "/api/v1/created", "", "");
  EXPECT_EQ(created.status, 201);
  EXPECT_EQ(created.headers.get("content-type").value_or(""), "application/json");
  // "alice" is the text after "Bearer ", stored by the guard and passed to the handler as its
  // Caller.
  EXPECT_EQ(created.body, R"({"handler":"create","arg":"alice"})");

  auto gone = as_alice("DELETE", "/api/v1/vantles/x", "", "");
  EXPECT_EQ(gone.status, 204);
  EXPECT_EQ(gone.body, "");

  auto msg = as_alice("POST", "/api/v1/message", "", "");
  EXPECT_EQ(msg.status, 200);
  EXPECT_EQ(msg.body, R"({"message":"Left vantle"})");

  auto missing = as_alice("GET", "/api/v1/missing", "", "");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"error":"Vantle not found"})");
  EXPECT_EQ(missing.headers.get("content-type").value_or(""), "application/json");

  // A server error keeps its cause out of the answer.
  auto boom = as_alice("GET", "/api/v1/boom", "", "");
  EXPECT_EQ(boom.status, 500);
  // The handler fails with a message about a Valkey connection. Comparing the whole body shows
  // that none of it reaches the client.
  EXPECT_EQ(boom.body, R"({"error":"Internal server error"})");
}
