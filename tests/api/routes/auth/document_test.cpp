// What the API description says about the account routes.
#include "fixture.hpp"
#include "openapi/document.hpp"
#include "web/router.hpp"

using namespace davrel;
using namespace davrel::test;
using namespace davrel::test::auth_routes;

// Builds the API description from the registered routes and checks what it says about the account
// routes. Routes are registered into three groups of one router, the document is built from that
// router's routes and the schema list, and its serialized text is parsed back, so the checks read
// what a client would receive. A table covers what the operations share; exact JSON comparisons
// then pin single request bodies, responses and schemas.
TEST(AuthDocument, OperationsAndSchemas) {
  web::Router<api::AppState> router(harness().state());
  // The groups are kept by reference, so the routes registered through them show up in
  // `router.routes()` below.
  auto& admin = router.group("administrator");
  auto& signed_in = router.group("signed-in");
  auto& pub = router.group("public");
  routes::register_routes(api::Groups{admin, signed_in, pub});
  auto doc = openapi::build_document(router.routes(), routes::schemas());
  // Each gap found is a failure of its own that doesn't stop the test, so one run lists them all.
  for (const auto& p : openapi::check_complete(router.routes(), doc)) ADD_FAILURE() << p;
  auto json = boost::json::parse(doc.serialize()).as_object();
  const auto& paths = json.at("paths").as_object();
  const auto& schemas = json.at("components").at("schemas").as_object();

  struct Op {
    std::string path, id;
    bool bearer;
    int success;
  } ops[] = {{"/api/v1/auth/register", "register", false, 201},  {"/api/v1/auth/login", "login", false, 200},
             {"/api/v1/auth/login/mfa", "login_mfa", false, 200}, {"/api/v1/auth/refresh", "refresh", false, 200},
             {"/api/v1/auth/logout", "logout", false, 200},      {"/api/v1/auth/mfa/setup", "mfa_setup", true, 200},
             {"/api/v1/auth/mfa/confirm", "mfa_confirm", true, 200}};
  for (const auto& o : ops) {
    // `at` throws on a missing path or method, which ends the test here, while the EXPECT checks
    // let the loop go on.
    const auto& op = paths.at(o.path).at("post").as_object();
    EXPECT_EQ(op.at("operationId"), o.id.c_str());
    EXPECT_EQ(op.at("tags"), boost::json::array{"auth"});
    EXPECT_FALSE(op.contains("description")) << o.id;
    if (o.bearer) EXPECT_EQ(boost::json::serialize(op.at("security")), R"([{"bearer":[]}])") << o.id;
    else EXPECT_FALSE(op.contains("security")) << o.id;
    // Response keys are strings: 201 for register is looked up as "201".
    EXPECT_TRUE(op.at("responses").as_object().contains(std::to_string(o.success))) << o.id;
  }
  const auto& logout = paths.at("/api/v1/auth/logout").at("post").as_object();
  EXPECT_EQ(logout.at("summary"),
            "Logout — revoke refresh token (if provided) and clear session cookie.\n"
            "The body is optional: session-cookie clients send no body at all.");
  // The size is in bytes: 135 characters, with the dash taking three bytes in UTF-8, make 137.
  EXPECT_EQ(std::string(logout.at("summary").as_string()).size(), 137u);
  // Comparing serialized text also pins the order of members. An optional body is a `oneOf` with
  // null and has no `required` member, unlike register's below.
  EXPECT_EQ(boost::json::serialize(logout.at("requestBody")),
            R"({"description":"Optional — refresh token to revoke","content":{"application/json":{"schema":{"oneOf":[{"type":"null"},{"$ref":"#/components/schemas/RefreshRequest"}]}}}})");
  // The whole object is compared, so a further documented status would fail here.
  EXPECT_EQ(boost::json::serialize(logout.at("responses")),
            R"({"200":{"description":"Logged out","content":{"application/json":{"schema":{"$ref":"#/components/schemas/MessageResponse"}}}}})");
  EXPECT_EQ(boost::json::serialize(paths.at("/api/v1/auth/register").at("post").at("requestBody")),
            R"({"content":{"application/json":{"schema":{"$ref":"#/components/schemas/RegisterRequest"}}},"required":true})");
  EXPECT_EQ(boost::json::serialize(paths.at("/api/v1/auth/mfa/confirm").at("post").at("responses").at("400")),
            R"({"description":"Invalid code"})");
  EXPECT_FALSE(paths.at("/api/v1/auth/mfa/setup").at("post").as_object().contains("requestBody"));

  // Properties come in alphabetical order, `required` in its own. The two nullable fields,
  // `avatar_url` and `bio`, are left out of `required`: ten properties, eight required.
  EXPECT_EQ(boost::json::serialize(schemas.at("UserResponse")),
            R"({"type":"object","properties":{"avatar_url":{"type":["string","null"]},"bio":{"type":["string","null"]},)"
            R"("display_name":{"type":"string"},"email":{"type":"string"},"id":{"type":"string","format":"uuid"},)"
            R"("is_platform_admin":{"type":"boolean"},"mfa_enabled":{"type":"boolean"},)"
            R"("onboarding_completed":{"type":"boolean"},"subscription":{"type":"string"},"username":{"type":"string"}},)"
            R"("required":["id","email","username","display_name","mfa_enabled","subscription","is_platform_admin",)"
            R"("onboarding_completed"]})");
  EXPECT_EQ(boost::json::serialize(schemas.at("AuthResponse")),
            R"({"type":"object","properties":{"access_token":{"type":"string"},"refresh_token":{"type":"string"},)"
            R"("user":{"$ref":"#/components/schemas/UserResponse"}},"required":["access_token","refresh_token","user"]})");
  EXPECT_EQ(boost::json::serialize(schemas.at("MfaRequiredResponse")),
            R"({"type":"object","properties":{"mfa_required":{"type":"boolean"},"mfa_session":{"type":"string"}},)"
            R"("required":["mfa_required","mfa_session"]})");
  // For these only the presence of the schema is checked, not its shape.
  for (auto name : {"RegisterRequest", "LoginRequest", "MfaVerifyRequest", "RefreshRequest", "MfaSetupResponse",
                    "MfaConfirmRequest", "MessageResponse"})
    EXPECT_TRUE(schemas.contains(name)) << name;
}
