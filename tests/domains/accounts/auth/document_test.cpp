// What the API description says about the account routes.
#include <algorithm>
#include <iterator>
#include <vector>

#include "fixture.hpp"
#include "openapi/document.hpp"
#include "web/router.hpp"

using namespace davrel;
using namespace davrel::test;
using namespace davrel::test::auth_routes;

// Builds the document from the module's registered routes and schemas, then checks it in three
// passes: a table of facts common to the operations, exact JSON for chosen parts, and the order of
// the route table. The exact comparisons are on serialized text, so a change in key order fails
// them as well as a change in content.
TEST(AuthDocument, OperationsAndSchemas) {
  auto registered = module_routes(harness().state(), "auth", &routes::register_routes);
  auto doc = openapi::build_document(registered, routes::schemas());
  // Each problem is reported as its own non-fatal failure, so one run lists them all.
  for (const auto& p : openapi::check_complete(registered, doc)) ADD_FAILURE() << p;
  // Serializing and parsing again tests the text a client would receive. The paths and schemas
  // below are references into this object, so it has to outlive them.
  auto json = boost::json::parse(doc.serialize()).as_object();
  const auto& paths = json.at("paths").as_object();
  const auto& schemas = json.at("components").at("schemas").as_object();

  // The method defaults to "post", and only the last row overrides it. It is lowercase because
  // OpenAPI uses lowercase method names as keys, unlike the route table checked at the end.
  struct Op {
    std::string path, id;
    bool bearer;
    int success;
    std::string method = "post";
  } ops[] = {{"/api/v1/auth/register", "register", false, 201},  {"/api/v1/auth/login", "login", false, 200},
             {"/api/v1/auth/login/mfa", "login_mfa", false, 200}, {"/api/v1/auth/refresh", "refresh", false, 200},
             {"/api/v1/auth/logout", "logout", false, 200},      {"/api/v1/auth/mfa/setup", "mfa_setup", true, 200},
             {"/api/v1/auth/mfa/confirm", "mfa_confirm", true, 200},
             {"/api/v1/auth/exchange", "exchange_code", false, 200},
             {"/api/v1/auth/exchange-code", "create_exchange_code", true, 200},
             {"/api/v1/auth/relay-token", "relay_token", true, 200},
             {"/api/v1/auth/me", "get_me", true, 200, "get"}};
  // Together with the look-ups by path in the loop, equal counts mean that no path is documented
  // beyond the eleven listed here.
  EXPECT_EQ(paths.size(), std::size(ops));
  for (const auto& o : ops) {
    // A second method on a listed path would leave the path count unchanged, so it is caught here.
    ASSERT_EQ(paths.at(o.path).as_object().size(), 1u) << o.path;
    const auto& op = paths.at(o.path).at(o.method).as_object();
    EXPECT_EQ(op.at("operationId"), o.id.c_str());
    EXPECT_EQ(op.at("tags"), boost::json::array{"auth"});
    EXPECT_FALSE(op.contains("parameters")) << o.id;
    // Only relay_token has a separate description; the other operations carry their text in the
    // summary.
    EXPECT_EQ(op.contains("description"), o.id == "relay_token") << o.id;
    // Signed-in operations name the bearer scheme with an empty scope list. Public ones must lack
    // the key altogether, not hold an empty list.
    if (o.bearer) EXPECT_EQ(boost::json::serialize(op.at("security")), R"([{"bearer":[]}])") << o.id;
    else EXPECT_FALSE(op.contains("security")) << o.id;
    // Only the presence of the success status is checked here, 201 for register and 200 for the
    // rest. Full response maps are compared below for some operations.
    EXPECT_TRUE(op.at("responses").as_object().contains(std::to_string(o.success))) << o.id;
  }
  const auto& logout = paths.at("/api/v1/auth/logout").at("post").as_object();
  EXPECT_EQ(logout.at("summary"),
            "Logout — revoke refresh token (if provided) and clear session cookie.\n"
            "The body is optional: session-cookie clients send no body at all.");
  // The size is in bytes. The two lines have 69 and 65 characters, which with the newline makes
  // 135; the dash takes three bytes in UTF-8 instead of one, giving 137.
  EXPECT_EQ(std::string(logout.at("summary").as_string()).size(), 137u);
  // An optional body shows in two ways: the schema allows null beside the reference, and there is
  // no "required" key.
  EXPECT_EQ(boost::json::serialize(logout.at("requestBody")),
            R"({"description":"Optional — refresh token to revoke","content":{"application/json":{"schema":{"oneOf":[{"type":"null"},{"$ref":"#/components/schemas/RefreshRequest"}]}}}})");
  // The whole map is compared, so documenting another status for logout would fail here.
  EXPECT_EQ(boost::json::serialize(logout.at("responses")),
            R"({"200":{"description":"Logged out","content":{"application/json":{"schema":{"$ref":"#/components/schemas/MessageResponse"}}}}})");
  // The counterpart to logout's optional body: a direct reference and "required":true.
  EXPECT_EQ(boost::json::serialize(paths.at("/api/v1/auth/register").at("post").at("requestBody")),
            R"({"content":{"application/json":{"schema":{"$ref":"#/components/schemas/RegisterRequest"}}},"required":true})");
  // Only the 400 entry is compared, and it has a description but no content schema.
  EXPECT_EQ(boost::json::serialize(paths.at("/api/v1/auth/mfa/confirm").at("post").at("responses").at("400")),
            R"({"description":"Invalid code"})");
  // Setup's optional body: the live secret's code while the factor is on.
  const auto& setup = paths.at("/api/v1/auth/mfa/setup").at("post").as_object();
  EXPECT_EQ(boost::json::serialize(setup.at("requestBody")),
            R"({"description":"Optional — a current code of the live secret; required while MFA is enabled, )"
            R"(ignored otherwise","content":{"application/json":{"schema":{"oneOf":[{"type":"null"},)"
            R"({"$ref":"#/components/schemas/MfaSetupRequest"}]}}}})");
  // The 401 here stands for a wrong MFA code, and 429 for too many attempts. Neither declares a
  // body schema.
  EXPECT_EQ(boost::json::serialize(setup.at("responses")),
            R"({"200":{"description":"MFA setup","content":{"application/json":{"schema":)"
            R"({"$ref":"#/components/schemas/MfaSetupResponse"}}}},"401":{"description":"Invalid MFA code"},)"
            R"("429":{"description":"Too many MFA attempts"}})");
  // The code is required inside the object although the body itself is optional: a caller may send
  // nothing, but a body that is an object must contain it.
  EXPECT_EQ(boost::json::serialize(schemas.at("MfaSetupRequest")),
            R"({"type":"object","properties":{"code":{"type":"string","description":)"
            R"("A current code of the live secret; required while MFA is enabled"}},"required":["code"]})");

  // The exchange and relay operations, whole.
  const auto& exchange = paths.at("/api/v1/auth/exchange").at("post").as_object();
  // This text is plain ASCII, so bytes equal characters: 73 for the first line, one newline and 83
  // for the second make 157.
  EXPECT_EQ(std::string(exchange.at("summary").as_string()).size(), 157u);
  EXPECT_EQ(exchange.at("summary"),
            "Exchange a short-lived code for a full access_token + refresh_token pair.\n"
            "This is called by the target domain SPA after receiving the code via URL parameter.");
  EXPECT_EQ(boost::json::serialize(exchange.at("requestBody")),
            R"({"content":{"application/json":{"schema":{"$ref":"#/components/schemas/ExchangeRequest"}}},"required":true})");
  EXPECT_EQ(boost::json::serialize(exchange.at("responses")),
            R"({"200":{"description":"Tokens issued","content":{"application/json":{"schema":{"$ref":"#/components/schemas/AuthResponse"}}}},)"
            R"("401":{"description":"Invalid or expired exchange code"}})");

  const auto& create = paths.at("/api/v1/auth/exchange-code").at("post").as_object();
  auto create_summary = std::string(create.at("summary").as_string());
  // Two newlines mean three lines. Only the opening sentence is pinned below, so the rest can be
  // reworded as long as the line count stays.
  EXPECT_EQ(std::count(create_summary.begin(), create_summary.end(), '\n'), 2) << create_summary;
  EXPECT_TRUE(create_summary.starts_with("Request a short-lived, single-use exchange code for cross-domain auth."));
  EXPECT_EQ(boost::json::serialize(create.at("requestBody")),
            R"({"content":{"application/json":{"schema":{"$ref":"#/components/schemas/ExchangeCodeRequest"}}},"required":true})");
  EXPECT_EQ(boost::json::serialize(create.at("responses")),
            R"({"200":{"description":"Exchange code generated","content":{"application/json":{"schema":{"$ref":"#/components/schemas/ExchangeCodeResponse"}}}},)"
            R"("400":{"description":"Invalid target origin"}})");

  const auto& relay = paths.at("/api/v1/auth/relay-token").at("post").as_object();
  EXPECT_EQ(relay.at("summary"), "Issue a short-lived JWT for the QUIC media relay.");
  auto relay_description = std::string(relay.at("description").as_string());
  // The first blank line splits the description into two paragraphs, whose shape is checked by
  // line count and not by wording.
  auto gap = relay_description.find("\n\n");
  // Has to stop the test: npos + 2 wraps round to 1, so the split below would go on with
  // meaningless halves.
  ASSERT_NE(gap, std::string::npos);
  auto first = relay_description.substr(0, gap), second = relay_description.substr(gap + 2);
  EXPECT_EQ(std::count(first.begin(), first.end(), '\n'), 4) << first;   // five lines
  // A third paragraph would end up in this half and add at least two newlines, so the count also
  // limits the description to two paragraphs.
  EXPECT_EQ(std::count(second.begin(), second.end(), '\n'), 1) << second;  // two lines
  EXPECT_FALSE(relay.contains("requestBody"));
  EXPECT_EQ(boost::json::serialize(relay.at("responses")),
            R"({"200":{"description":"Signed JWT for QUIC relay","content":{"application/json":{"schema":{"$ref":"#/components/schemas/RelayTokenResponse"}}}},)"
            R"("401":{"description":"Not authenticated"}})");

  const auto& me = paths.at("/api/v1/auth/me").at("get").as_object();
  EXPECT_EQ(me.at("summary"), "Get the current authenticated user's full record");
  EXPECT_FALSE(me.contains("requestBody"));
  EXPECT_EQ(boost::json::serialize(me.at("responses")),
            R"({"200":{"description":"Current user","content":{"application/json":{"schema":{"$ref":"#/components/schemas/UserResponse"}}}},)"
            R"("401":{"description":"Not authenticated"}})");

  // The middle piece uses the delimiter x because its text contains a closing parenthesis followed
  // by a quote, which would end a plain raw string early. The backslashes are part of the expected
  // JSON, where they escape the inner quotes.
  EXPECT_EQ(boost::json::serialize(schemas.at("ExchangeCodeRequest")),
            R"({"type":"object","properties":{"target_origin":{"type":"string","description":)"
            R"x("The target domain that will consume the exchange code (e.g. \"alice.davrel.com\")"}},)x"
            R"("required":["target_origin"]})");
  // These three share one shape, a single required string named code. MfaSetupRequest is compared
  // separately because its code also has a description.
  for (auto name : {"ExchangeCodeResponse", "ExchangeRequest", "MfaConfirmRequest"})
    EXPECT_EQ(boost::json::serialize(schemas.at(name)),
              R"({"type":"object","properties":{"code":{"type":"string"}},"required":["code"]})")
        << name;
  EXPECT_EQ(boost::json::serialize(schemas.at("RelayTokenResponse")),
            R"({"type":"object","properties":{"token":{"type":"string"}},"required":["token"]})");

  // Properties are expected in alphabetical order, while "required" keeps an order of its own,
  // starting with id. Of the ten properties, avatar_url and bio accept null and are the two left
  // out of "required".
  EXPECT_EQ(boost::json::serialize(schemas.at("UserResponse")),
            R"({"type":"object","properties":{"avatar_url":{"type":["string","null"]},"bio":{"type":["string","null"]},)"
            R"("display_name":{"type":"string"},"email":{"type":"string"},"id":{"type":"string","format":"uuid"},)"
            R"("is_platform_admin":{"type":"boolean"},"mfa_enabled":{"type":"boolean"},)"
            R"("onboarding_completed":{"type":"boolean"},"subscription":{"type":"string"},"username":{"type":"string"}},)"
            R"("required":["id","email","username","display_name","mfa_enabled","subscription","is_platform_admin",)"
            R"("onboarding_completed"]})");
  // The user is a reference to the shared schema, not an inline copy, so a new user field changes
  // only the UserResponse text above.
  EXPECT_EQ(boost::json::serialize(schemas.at("AuthResponse")),
            R"({"type":"object","properties":{"access_token":{"type":"string"},"refresh_token":{"type":"string"},)"
            R"("user":{"$ref":"#/components/schemas/UserResponse"}},"required":["access_token","refresh_token","user"]})");
  EXPECT_EQ(boost::json::serialize(schemas.at("MfaRequiredResponse")),
            R"({"type":"object","properties":{"mfa_required":{"type":"boolean"},"mfa_session":{"type":"string"}},)"
            R"("required":["mfa_required","mfa_session"]})");
  // Checked by presence only, so their fields can change without failing here; MfaConfirmRequest
  // is the exception, as its shape is compared above.
  for (auto name : {"RegisterRequest", "LoginRequest", "MfaVerifyRequest", "RefreshRequest", "MfaSetupResponse",
                    "MfaConfirmRequest", "MessageResponse"})
    EXPECT_TRUE(schemas.contains(name)) << name;
  // The schemas looked up above have fifteen distinct names, so this count rules out any extra
  // one. A new schema needs this number raised.
  EXPECT_EQ(schemas.size(), 15u);

  // The route table keeps its order: signed-in rows, then public ones.
  std::vector<std::string> order;
  // Joins method and pattern into one string, so a mismatch prints a readable route such as "GET
  // /api/v1/auth/me".
  for (const auto& r : registered) order.push_back(r.method + " " + r.pattern);
  // Comparing whole vectors fixes order, spelling and length at once. The first five rows are the
  // ones marked bearer in the table above, and the six public ones follow. A new route has to be
  // added both here and in that table.
  EXPECT_EQ(order, (std::vector<std::string>{
                       "GET /api/v1/auth/me", "POST /api/v1/auth/relay-token", "POST /api/v1/auth/mfa/setup",
                       "POST /api/v1/auth/mfa/confirm", "POST /api/v1/auth/exchange-code",
                       "POST /api/v1/auth/register", "POST /api/v1/auth/login", "POST /api/v1/auth/login/mfa",
                       "POST /api/v1/auth/refresh", "POST /api/v1/auth/logout", "POST /api/v1/auth/exchange"}));
}
