// Cross-domain exchange codes, the media-relay token and the caller's
// account record, through the whole frame.
#include <algorithm>
#include <future>
#include <vector>

#include "domains/accounts/rules.hpp"
#include "fixture.hpp"

using namespace davrel;
using namespace davrel::test;
using namespace davrel::test::auth_routes;

namespace {

// An empty string passes too, so a caller has to check the length separately, as the 71-character
// assertion does before the digits are tested.
bool is_lower_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The target goes through the JSON serializer, so quotes or control characters in it can't break
// the request body. The response comes back unchecked, because callers use this for refused
// targets as well as accepted ones.
http::Response request_code(const TestUser& u, const std::string& target) {
  return harness().call_json("POST", "/api/v1/auth/exchange-code",
                             boost::json::serialize(boost::json::object{{"target_origin", target}}),
                             harness().bearer(u));
}

// Uses EXPECT because gtest's ASSERT macros need a function returning void. After a failed request
// the lookup of "code" throws, which ends the calling test. Rebuilding the body around the parsed
// code shows that the reply holds that single field and nothing else.
std::string issue_code(const TestUser& u) {
  auto r = request_code(u, "alice.davrel.com");
  EXPECT_EQ(r.status, 200) << r.body;
  const std::string code = text_of(object_of(r.body).at("code"));
  EXPECT_EQ(r.body, R"({"code":")" + code + R"("})");
  return code;
}

// Sends no bearer header or cookie: the code alone has to identify the account.
http::Response exchange(const std::string& code) {
  return harness().call_json("POST", "/api/v1/auth/exchange",
                             boost::json::serialize(boost::json::object{{"code", code}}));
}

// The row is found by the digest of the code, since the plain code is not in the table. The column
// text is pasted into the SELECT, so an expression works as well as a name; results are compared
// as text, with booleans as "t" or "f".
std::string code_row(const std::string& code, const std::string& column) {
  return harness().db().scalar("SELECT " + column + " FROM auth_exchange_codes WHERE code_hash = '" +
                               jwt::hash_token(code) + "'");
}

// Builds the expected user object with its keys in reply order, because callers compare whole
// bodies byte for byte. The display name is expected to equal the username. Values are inserted
// without JSON escaping, and rest must be a bare list of members with no braces or leading comma.
std::string user_json(const TestUser& u, const std::string& rest) {
  return R"({"id":")" + u.id.to_string() + R"(","email":")" + u.email + R"(","username":")" + u.username +
         R"(","display_name":")" + u.username + "\"," + rest + "}";
}
// The tail of user_json for an account whose optional fields were left untouched; the key order
// matters here too.
constexpr const char* kFreshAccount =
    R"("avatar_url":null,"bio":null,"mfa_enabled":false,"subscription":"free","is_platform_admin":false,)"
    R"("onboarding_completed":false)";

}  // namespace

TEST(ExchangeCode, IssuedOnceExchangedOnceWithoutSession) {
  auto& h = harness();
  auto u = h.create_user(unique("xc_flow"));

  const std::string code = issue_code(u);
  // 7 characters of prefix plus 64 hex digits make 71. This is an ASSERT because substr(7) below
  // throws on a string shorter than 7.
  ASSERT_EQ(code.size(), 71u) << code;
  EXPECT_TRUE(code.starts_with("dvl_xc_"));
  EXPECT_TRUE(is_lower_hex(code.substr(7))) << code;
  // Only the digest is stored, valid for 60 seconds, unused.
  EXPECT_EQ(h.db().scalar("SELECT COUNT(*) FROM auth_exchange_codes WHERE code_hash LIKE '%" + code.substr(7) + "%'"),
            "0");
  EXPECT_EQ(code_row(code, "user_id"), u.id.to_string());
  EXPECT_EQ(code_row(code, "used"), "f");
  // Both timestamps come from the row itself, so the result is exactly 60 however slowly the test
  // runs.
  EXPECT_EQ(code_row(code, "EXTRACT(EPOCH FROM expires_at - created_at)::int"), "60");

  auto r = exchange(code);
  ASSERT_EQ(r.status, 200) << r.body;
  // The exchange answers with tokens only; the check on user_sessions further down confirms that
  // no session was recorded for the user either.
  EXPECT_FALSE(r.headers.get("set-cookie"));
  auto body = object_of(r.body);
  const std::string access = text_of(body.at("access_token")), refresh = text_of(body.at("refresh_token"));
  EXPECT_EQ(r.body, R"({"access_token":")" + access + R"(","refresh_token":")" + refresh + R"(","user":)" +
                        user_json(u, kFreshAccount) + "}");
  auto claims = jwt::verify_access_token(access, AppHarness::kJwtSecret);
  ASSERT_TRUE(claims);
  EXPECT_EQ(claims->sub.uuid(), u.id.uuid());
  EXPECT_EQ(claims->username, u.username);
  EXPECT_EQ(claims->email, u.email);
  // Matching on the digest ties the row to the token just returned. A 30-day expiry set a moment
  // ago lies slightly below NOW() + 30 days by the time this runs, and the lower bound leaves an
  // hour of slack.
  EXPECT_EQ(h.db().scalar("SELECT COUNT(*) FROM refresh_tokens WHERE user_id = '" + u.id.to_string() +
                          "' AND token_hash = '" + jwt::hash_token(refresh) +
                          "' AND expires_at BETWEEN NOW() + INTERVAL '29 days 23 hours' AND NOW() + INTERVAL '30 days'"),
            "1");
  EXPECT_EQ(h.run(h.state().valkey.command({"EXISTS", "user_sessions:" + u.id.to_string()}))->integer, 0);
  EXPECT_EQ(code_row(code, "used"), "t");

  // A spent code gets the same answer as an unknown or expired one, so the reply doesn't tell them
  // apart.
  auto again = exchange(code);
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(error_of(again), "Invalid or expired exchange code");

  // Earlier codes stay live when another is issued.
  const std::string first = issue_code(u), second = issue_code(u);
  EXPECT_NE(first, second);
  // The newer code is redeemed first, so the next line also shows that using one code leaves the
  // user's other codes alone.
  EXPECT_EQ(exchange(second).status, 200);
  EXPECT_EQ(exchange(first).status, 200);
}

TEST(ExchangeCode, RefusedCodes) {
  auto& h = harness();
  auto u = h.create_user(unique("xc_refused"));

  const std::string expired = issue_code(u);
  // Moves the expiry into the past rather than waiting out the 60 seconds. Only this code's row
  // changes, so the live code issued below keeps its full lifetime.
  h.db().exec("UPDATE auth_exchange_codes SET expires_at = NOW() - INTERVAL '1 second' WHERE code_hash = '" +
              jwt::hash_token(expired) + "'");
  const std::string stranger = "dvl_xc_" + jwt::generate_refresh_token();
  const std::string live = issue_code(u);

  // Two messages are expected: "Invalid exchange code" when the value doesn't start with the exact
  // lower-case prefix, and "Invalid or expired exchange code" when the prefix fits but no usable
  // row does. Three of the cases are altered forms of the live code.
  struct Case {
    std::string code, error;
  } cases[] = {
      {expired, "Invalid or expired exchange code"},
      {stranger, "Invalid or expired exchange code"},
      {"dvl_xc_", "Invalid or expired exchange code"},  // only the prefix is tested
      {"", "Invalid exchange code"},
      {"DVL_XC_" + live.substr(7), "Invalid exchange code"},
      {live.substr(7), "Invalid exchange code"},
      {" " + live, "Invalid exchange code"},
  };
  for (const auto& c : cases) {
    auto r = exchange(c.code);
    EXPECT_EQ(r.status, 401) << c.code;
    EXPECT_EQ(error_of(r), c.error) << c.code;
    // The empty code is skipped because find("") returns 0 rather than npos, which would fail the
    // check on every body.
    if (!c.code.empty()) EXPECT_EQ(r.body.find(c.code), std::string::npos) << "the code is echoed";
  }
  // None of the refusals touched the live code.
  EXPECT_EQ(exchange(live).status, 200);

  // Not signed in: no code.
  auto anon = h.call_json("POST", "/api/v1/auth/exchange-code", R"({"target_origin":"alice.davrel.com"})");
  // The target is an acceptable one, so the 401 comes from the absent credentials.
  EXPECT_EQ(anon.status, 401);
}

TEST(ExchangeCode, DisabledAccountUsesTheCodeUp) {
  auto& h = harness();
  auto u = h.create_user(unique("xc_disabled"));
  const std::string code = issue_code(u);
  // Runs after the code is issued, so the account's state is tested at exchange time.
  h.db().exec("UPDATE users SET is_active = false WHERE id = '" + u.id.to_string() + "'");

  auto r = exchange(code);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(error_of(r), "Account is disabled");
  // The refusal still spends the code, yet leaves no refresh token behind.
  EXPECT_EQ(code_row(code, "used"), "t");
  EXPECT_EQ(h.db().scalar("SELECT COUNT(*) FROM refresh_tokens WHERE user_id = '" + u.id.to_string() + "'"), "0");

  // With the account active again, a refusal can only be due to the spent code, not to the
  // account's state.
  h.db().exec("UPDATE users SET is_active = true WHERE id = '" + u.id.to_string() + "'");
  EXPECT_EQ(error_of(exchange(code)), "Invalid or expired exchange code");
}

TEST(ExchangeCode, ConcurrentExchangesOfOneCodeGiveOneTokenPair) {
  auto& h = harness();
  auto u = h.create_user(unique("xc_race"));
  for (int round = 0; round < 5; ++round) {
    const std::string code = issue_code(u);
    std::vector<std::future<int>> calls;
    // launch::async gives each call its own thread; the default policy may defer them until get(),
    // which would run them one after another. The lambdas hold code by reference, which works
    // because every future is collected within the round.
    for (int i = 0; i < 8; ++i)
      calls.push_back(std::async(std::launch::async, [&] { return exchange(code).status; }));
    int ok = 0, refused = 0;
    for (auto& c : calls) {
      int s = c.get();
      ok += s == 200;
      refused += s == 401;
    }
    // One 200 and seven 401s account for all eight calls, so a loser that ended in a server error
    // would fail the test as well.
    EXPECT_EQ(ok, 1) << "round " << round;
    EXPECT_EQ(refused, 7) << "round " << round;
  }
  // Five rounds with one winner each give five rows; a losing call that stored a token before
  // being refused would raise the count.
  EXPECT_EQ(h.db().scalar("SELECT COUNT(*) FROM refresh_tokens WHERE user_id = '" + u.id.to_string() + "'"), "5");
}

TEST(ExchangeTarget, AllowedAndRefusedHosts) {
  // The three domains are not treated alike: the first is accepted bare as well as with a
  // subdomain, while the other two need a subdomain.
  const web::Domains d{"davrel.com", "davrel.chat", "davrel.app"};
  struct Case {
    const char* target;
    bool allowed;
  } cases[] = {
      {"localhost", true},
      {"localhost:5173", true},
      {"davrel.com", true},
      {"alice.davrel.com", true},
      {"alice.sites.davrel.com", true},
      {"x.davrel.chat", true},
      {"app.davrel.chat", true},
      {"a.b.davrel.app", true},
      {"https://alice.davrel.com", true},  // only the end of the value is compared
      {"http://x.davrel.chat", true},
      {"", false},
      {"davrel.chat", false},
      {"davrel.app", false},
      {"https://davrel.com", false},
      {"localhost.", false},
      {"LOCALHOST", false},
      {"Localhost:5173", false},
      {"localhost:", false},
      {"localhost:abc", false},
      {"localhost:5173/x", false},
      {"localhost:5173.davrel.com", false},
      {"http://localhost:5173", false},
      {"evildavrel.com", false},
      {"davrel.com.evil.example", false},
      {"X.DAVREL.CHAT", false},
      {" x.davrel.chat", false},
      {"x.davrel.chat ", false},
      {"x.davrel.chat:443", false},
      {"ftp://x.davrel.chat", false},
      {"https://https://x.davrel.chat", false},
      // Hosts elsewhere that a raw suffix test would let through.
      {"evil.example/x.davrel.chat", false},
      {"https://evil.example/x.davrel.chat", false},
      {"evil.example?.davrel.chat", false},
      {"evil.example#.davrel.chat", false},
      {"user@evil.example/.davrel.com", false},
      {"evil.example\\.davrel.app", false},
      {"evil.example%2F.davrel.app", false},
      {"evil.example\n.davrel.app", false},
  };
  for (const auto& c : cases) EXPECT_EQ(routes::is_allowed_crossdomain_target(c.target, d), c.allowed) << c.target;

  // With the null byte kept in the value.
  EXPECT_FALSE(routes::is_allowed_crossdomain_target(std::string_view("evil.example\0.davrel.app", 24), d));

  // A domain that is not configured matches nothing.
  const web::Domains unset{"", "", ""};
  // With an empty domain, a plain "dot plus domain" suffix test would shrink to ".", and both "x."
  // and "." would pass it.
  for (const char* t : {"x.", ".", "x.davrel.chat", "davrel.com"})
    EXPECT_FALSE(routes::is_allowed_crossdomain_target(t, unset)) << t;
  // Local development targets don't depend on the configured domains.
  EXPECT_TRUE(routes::is_allowed_crossdomain_target("localhost:5173", unset));
}

TEST(ExchangeTarget, RouteRefusesWithItsText) {
  auto u = harness().create_user(unique("xc_target"));
  for (const char* t : {"", "davrel.chat", "evil.example/x.davrel.chat", "https://davrel.com"}) {
    auto r = request_code(u, t);
    EXPECT_EQ(r.status, 400) << t;
    EXPECT_EQ(error_of(r), "Invalid target origin for cross-domain auth") << t;
  }
  for (const char* t : {"localhost:5173", "davrel.com", "me.davrel.app"}) EXPECT_EQ(request_code(u, t).status, 200) << t;
  // The user is new to this test, so the three rows are those of the three accepted targets, and
  // the four refused ones stored nothing.
  EXPECT_EQ(harness().db().scalar("SELECT COUNT(*) FROM auth_exchange_codes WHERE user_id = '" + u.id.to_string() + "'"),
            "3");
}

TEST(RelayToken, IsAnAccessTokenForTheCaller) {
  auto& h = harness();
  auto u = h.create_user(unique("relay"));
  // A body is ignored.
  auto r = h.call_json("POST", "/api/v1/auth/relay-token", R"({"anything":1})", h.bearer(u));
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string token = text_of(object_of(r.body).at("token"));
  EXPECT_EQ(r.body, R"({"token":")" + token + R"("})");
  auto claims = jwt::verify_access_token(token, AppHarness::kJwtSecret);
  ASSERT_TRUE(claims);
  EXPECT_EQ(claims->sub.uuid(), u.id.uuid());
  EXPECT_EQ(claims->username, u.username);
  EXPECT_EQ(claims->email, u.email);
  // The token lives 900 seconds, or 15 minutes. The 5-second tolerance covers the time between
  // issuing the token and reading the clock here.
  EXPECT_NEAR(static_cast<double>(claims->exp), static_cast<double>(unix_now() + 900), 5.0);

  // The guard takes it like any access token.
  auto me = h.call("GET", "/api/v1/auth/me", {{"authorization", "Bearer " + token}});
  EXPECT_EQ(me.status, 200) << me.body;

  // Signed in by session: the claims are the session's.
  auto a = new_account("relay_session");
  // This account is registered through the route, because signing in for a session cookie needs a
  // password.
  auto login_reply = login(a);
  ASSERT_EQ(login_reply.status, 200);
  auto by_cookie =
      h.call("POST", "/api/v1/auth/relay-token", {{"cookie", "dvl_session=" + session_id_of(login_reply)}});
  ASSERT_EQ(by_cookie.status, 200) << by_cookie.body;
  auto session_claims = jwt::verify_access_token(text_of(object_of(by_cookie.body).at("token")), AppHarness::kJwtSecret);
  ASSERT_TRUE(session_claims);
  EXPECT_EQ(session_claims->sub.to_string(), a.id);
  EXPECT_EQ(session_claims->username, a.username);

  EXPECT_EQ(h.call("POST", "/api/v1/auth/relay-token").status, 401);
}

TEST(AuthMe, AnswersTheAccountRecordByteForByte) {
  auto& h = harness();
  auto u = h.create_user(unique("me"));
  auto r = h.call("GET", "/api/v1/auth/me", h.bearer(u));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers.get("content-type"), "application/json");
  // Compares the raw text, so a change in key order, spacing or null handling fails here even if
  // the JSON means the same.
  EXPECT_EQ(r.body, user_json(u, kFreshAccount));

  // Every column as stored; a disabled account still reads its record.
  h.db().exec("UPDATE users SET avatar_url = 'http://store/3,01ab', bio = 'Hi \"there\"', mfa_enabled = true, "
              "subscription = 'pro', is_platform_admin = true, onboarding_completed = true, is_active = false "
              "WHERE id = '" + u.id.to_string() + "'");
  r = h.call("GET", "/api/v1/auth/me", h.bearer(u));
  ASSERT_EQ(r.status, 200) << r.body;
  // The quotes in the bio are stored plain and come back escaped as \" in the JSON. Each value
  // differs from the one in kFreshAccount, so a field answered from a default would show.
  EXPECT_EQ(r.body, user_json(u, R"("avatar_url":"http://store/3,01ab","bio":"Hi \"there\"","mfa_enabled":true,)"
                                 R"("subscription":"pro","is_platform_admin":true,"onboarding_completed":true)"));

  // The account is gone while its token lives on: a server failure, not 404.
  h.db().exec("DELETE FROM namespace WHERE entity_id = '" + u.id.to_string() + "'");
  h.db().exec("DELETE FROM users WHERE id = '" + u.id.to_string() + "'");
  r = h.call("GET", "/api/v1/auth/me", h.bearer(u));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(error_of(r), "Internal server error");

  EXPECT_EQ(h.call("GET", "/api/v1/auth/me").status, 401);
}
