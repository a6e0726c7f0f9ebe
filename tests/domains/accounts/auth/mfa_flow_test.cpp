// Second-factor enrolment and the second login step, with real codes.
#include <future>
#include <set>
#include <thread>

#include "domains/accounts/used_codes.hpp"
#include "fixture.hpp"

using namespace davrel;
using namespace davrel::test;
using namespace davrel::test::auth_routes;

namespace {

HeaderList bearer_of(const http::Response& signed_in) {
  return {{"authorization", "Bearer " + text_of(object_of(signed_in.body).at("access_token"))}};
}

http::Response setup(const HeaderList& who) { return harness().call("POST", "/api/v1/auth/mfa/setup", who); }
http::Response setup_with(const HeaderList& who, const std::string& body) {
  return harness().call_json("POST", "/api/v1/auth/mfa/setup", body, who);
}
std::string code_body(const std::string& code) { return boost::json::serialize(boost::json::object{{"code", code}}); }
http::Response confirm(const HeaderList& who, const std::string& code) {
  return harness().call_json("POST", "/api/v1/auth/mfa/confirm",
                             boost::json::serialize(boost::json::object{{"code", code}}), who);
}
http::Response verify(const std::string& mfa_session, const std::string& code) {
  return harness().call_json("POST", "/api/v1/auth/login/mfa",
                             boost::json::serialize(boost::json::object{{"mfa_session", mfa_session}, {"code", code}}));
}

std::string stored_secret(const std::string& user_id) {
  return harness().db().scalar("SELECT COALESCE(mfa_secret, '<null>') FROM users WHERE id = '" + user_id + "'");
}

struct Enrolled {
  Account account;
  std::string secret;
};

// Forgets the codes the account's secret has had accepted, as the passing
// of their steps would, so that a test can sign in more than once within
// one step.
void forget_used_codes(const Account& a) {
  (void)harness().run(harness().state().valkey.del(davrel::auth::last_step_key(a.id, stored_secret(a.id))));
}

// An account with the second factor on, whose confirming code is forgotten.
Enrolled enrolled(const std::string& stem) {
  Enrolled e{new_account(stem), ""};
  auto who = bearer_of(login(e.account));
  e.secret = text_of(object_of(setup(who).body).at("secret"));
  EXPECT_EQ(confirm(who, code_now(e.secret)).status, 200);
  forget_used_codes(e.account);
  return e;
}

// A signed-in caller of the account, as a stolen access token would be.
HeaderList token_of(const Account& a) {
  return {{"authorization", "Bearer " + *jwt::create_access_token(UserId(*Uuid::parse(a.id)), a.username, a.email,
                                                                   AppHarness::kJwtSecret)}};
}

std::string pending_token(const Account& a) {
  auto r = login(a);
  EXPECT_EQ(r.status, 200) << r.body;
  return text_of(object_of(r.body).at("mfa_session"));
}

}  // namespace

TEST(MfaEnrolment, SetupStoresSealedSecretAndConfirmEnablesTheLatestOnly) {
  auto a = new_account("Enr");
  auto who = bearer_of(login(a));

  auto early = confirm(who, "123456");
  EXPECT_EQ(early.status, 400);
  EXPECT_EQ(error_of(early), "MFA not set up — call /mfa/setup first");

  auto first = setup(who);
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string s1 = text_of(object_of(first.body).at("secret"));
  std::string label = a.email;
  label.replace(label.find('@'), 1, "%40");
  EXPECT_EQ(first.body, R"({"secret":")" + s1 + R"(","qr_uri":"otpauth://totp/Davrel:)" + label + "?secret=" + s1 +
                            R"(&issuer=Davrel"})");
  EXPECT_EQ(s1.size(), 32u);
  // Never stored in the clear.
  const std::string stored = stored_secret(a.id);
  EXPECT_TRUE(stored.starts_with("v1:")) << stored;
  EXPECT_EQ(stored.find(s1), std::string::npos);
  EXPECT_EQ(harness().db().scalar("SELECT mfa_enabled FROM users WHERE id = '" + a.id + "'"), "f");

  // A second setup replaces the unconfirmed secret.
  const std::string s2 = text_of(object_of(setup(who).body).at("secret"));
  EXPECT_NE(s1, s2);
  auto stale = confirm(who, code_now(s1));
  EXPECT_EQ(stale.status, 400);
  EXPECT_EQ(error_of(stale), "Invalid MFA code");
  auto ok = confirm(who, code_now(s2));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"message":"MFA enabled"})");
  // Confirming again with a later code is harmless; a one-string array is
  // read as the body.
  auto array_form = harness().call_json("POST", "/api/v1/auth/mfa/confirm", "[\"" + code_now(s2, 1) + "\"]", who);
  EXPECT_EQ(array_form.status, 200) << array_form.body;
  EXPECT_EQ(harness().db().scalar("SELECT mfa_enabled FROM users WHERE id = '" + a.id + "'"), "t");
  EXPECT_EQ(harness().call_json("POST", "/api/v1/auth/mfa/confirm", R"({"token":"1"})", who).status, 422);
  EXPECT_EQ(harness().call("POST", "/api/v1/auth/mfa/setup").status, 401);
}

TEST(MfaLogin, PendingLoginThenSecondStepOnce) {
  auto e = enrolled("Two");
  const std::string rows_before =
      harness().db().scalar("SELECT COUNT(*) FROM refresh_tokens WHERE user_id = '" + e.account.id + "'");
  auto r = login(e.account);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(r.headers.contains("set-cookie"));
  const std::string token = text_of(object_of(r.body).at("mfa_session"));
  EXPECT_EQ(r.body, R"({"mfa_required":true,"mfa_session":")" + token + R"("})");
  EXPECT_EQ(harness().db().scalar("SELECT COUNT(*) FROM refresh_tokens WHERE user_id = '" + e.account.id + "'"),
            rows_before);
  const std::string key = "mfa:" + jwt::hash_token(token);
  EXPECT_EQ(valkey_get(key), "1");
  auto ttl = valkey_ttl(key);
  EXPECT_GT(ttl, 290);
  EXPECT_LE(ttl, 300);

  // The pending token is no access token.
  auto as_bearer = setup({{"authorization", "Bearer " + token}});
  EXPECT_EQ(as_bearer.status, 401);
  EXPECT_EQ(error_of(as_bearer), "Invalid or expired token");

  auto wrong = verify(token, wrong_code(e.secret));
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(error_of(wrong), "Invalid MFA code");
  EXPECT_EQ(valkey_get(key), "1");

  // Disabled after the password step: the pending login still completes.
  harness().db().exec("UPDATE users SET is_active = false WHERE id = '" + e.account.id + "'");
  auto ok = verify(token, code_now(e.secret));
  ASSERT_EQ(ok.status, 200) << ok.body;
  auto body = object_of(ok.body);
  EXPECT_EQ(body.at("user").at("mfa_enabled"), true);
  EXPECT_EQ(text_of(body.at("user").at("email")), e.account.email);
  ASSERT_EQ(ok.headers.get_all("set-cookie").size(), 1u);
  EXPECT_TRUE(valkey_get("session:" + session_id_of(ok)));
  EXPECT_EQ(std::stoi(harness().db().scalar("SELECT COUNT(*) FROM refresh_tokens WHERE user_id = '" + e.account.id +
                                            "'")),
            std::stoi(rows_before) + 1);
  EXPECT_FALSE(valkey_get(key));

  auto again = verify(token, code_now(e.secret));
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(error_of(again), "Invalid or expired MFA session");
}

TEST(MfaLogin, OnlyPendingTokensAreAccepted) {
  auto e = enrolled("Tok");
  auto plain = new_account("NoMfa");
  auto mfa_access = jwt::create_access_token(UserId(*Uuid::parse(e.account.id)), e.account.username, e.account.email,
                                             AppHarness::kJwtSecret);
  auto plain_access = text_of(object_of(login(plain).body).at("access_token"));
  for (const std::string& t : {*mfa_access, plain_access, std::string("garbage"), std::string()}) {
    auto r = verify(t, code_now(e.secret));
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(error_of(r), "Invalid or expired MFA session");
  }
  // A JSON number is no code.
  auto number = harness().call_json("POST", "/api/v1/auth/login/mfa",
                                    R"({"mfa_session":")" + pending_token(e.account) + R"(","code":123456})");
  EXPECT_EQ(number.status, 422);
}

// Five wrong codes end a pending login; after that even the right code is
// refused, and an ended login says nothing about codes.
TEST(MfaLogin, FifthWrongCodeEndsThePendingLogin) {
  auto e = enrolled("Five");
  const std::string token = pending_token(e.account);
  const std::string key = "mfa:" + jwt::hash_token(token);
  for (int i = 1; i <= 5; ++i) {
    auto r = verify(token, wrong_code(e.secret));
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(error_of(r), "Invalid MFA code") << "attempt " << i;
    EXPECT_EQ(valkey_get(key).has_value(), i < 5) << "attempt " << i;
  }
  for (const auto& code : {code_now(e.secret), wrong_code(e.secret)}) {
    auto r = verify(token, code);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(error_of(r), "Invalid or expired MFA session");
  }
  // A fresh login starts a fresh count.
  auto fresh = verify(pending_token(e.account), code_now(e.secret));
  EXPECT_EQ(fresh.status, 200) << fresh.body;
}

// Wrong codes count against the account across its pending logins: ten in
// the window, then every attempt is refused before its code is looked at,
// the right one too, and without using up the pending login. Right codes
// do not count.
TEST(MfaLogin, TenWrongCodesAcrossPendingLoginsLockTheAccount) {
  auto e = enrolled("Acct");
  const std::string key = "mfa_failures:" + e.account.id;
  ASSERT_EQ(verify(pending_token(e.account), code_now(e.secret)).status, 200);
  EXPECT_FALSE(valkey_get(key));

  std::string token;
  for (int i = 1; i <= 10; ++i) {
    if (i % 4 == 1) token = pending_token(e.account);  // three pending logins: 4 + 4 + 2 codes
    auto r = verify(token, wrong_code(e.secret));
    EXPECT_EQ(r.status, 401) << "attempt " << i;
    EXPECT_EQ(error_of(r), "Invalid MFA code") << "attempt " << i;
  }
  EXPECT_EQ(valkey_get(key), "10");
  auto ttl = valkey_ttl(key);
  EXPECT_GT(ttl, 890);
  EXPECT_LE(ttl, 900);

  const std::string fresh = pending_token(e.account);
  for (const std::string& t : {token, fresh}) {
    for (const auto& code : {code_now(e.secret), wrong_code(e.secret)}) {
      auto r = verify(t, code);
      EXPECT_EQ(r.status, 429) << code;
      EXPECT_EQ(error_of(r), "Too many MFA attempts, try again later");
    }
  }
  EXPECT_EQ(valkey_get(key), "10");
  EXPECT_EQ(valkey_get("mfa_attempts:" + jwt::hash_token(fresh)), std::nullopt);
  // Another account is not held back.
  auto other = enrolled("Free");
  EXPECT_EQ(verify(pending_token(other.account), code_now(other.secret)).status, 200);

  // Once the window is over the account signs in again.
  ASSERT_EQ(harness().run(harness().state().valkey.del(key)).value(), 1);
  forget_used_codes(e.account);
  EXPECT_EQ(verify(fresh, code_now(e.secret)).status, 200);
}

TEST(MfaLogin, ConcurrentRightCodesSignInOnce) {
  auto e = enrolled("Par");
  for (int round = 0; round < 3; ++round) {
    forget_used_codes(e.account);
    const std::string token = pending_token(e.account);
    const std::string code = code_now(e.secret);
    std::vector<std::future<int>> calls;
    for (int i = 0; i < 4; ++i)
      calls.push_back(std::async(std::launch::async, [&] { return verify(token, code).status; }));
    std::multiset<int> statuses;
    for (auto& c : calls) statuses.insert(c.get());
    EXPECT_EQ(statuses, (std::multiset<int>{200, 401, 401, 401}));
  }
}

TEST(MfaLogin, PlainSecretsWrittenBeforeSealingStillWork) {
  auto a = new_account("Old");
  const std::string secret = mfa::base32_encode("legacy-secret-20-byte");
  harness().db().exec("UPDATE users SET mfa_secret = '" + secret + "', mfa_enabled = true WHERE id = '" + a.id + "'");
  EXPECT_EQ(verify(pending_token(a), code_now(secret)).status, 200);
}

TEST(MfaLogin, MissingEncryptionKeyFailsClosed) {
  auto e = enrolled("Key");
  auto who = bearer_of(login(new_account("KeyLess")));
  const std::string before = stored_secret(e.account.id);
  const std::string token = pending_token(e.account);
  mfa_key_set = false;
  auto s = setup(who);
  auto v = verify(token, code_now(e.secret));
  mfa_key_set = true;
  EXPECT_EQ(s.status, 500);
  EXPECT_EQ(error_of(s), "Internal server error");
  EXPECT_EQ(v.status, 500);
  EXPECT_EQ(stored_secret(e.account.id), before);
}

// While the second factor is on, only a caller who sends a code of the live
// secret replaces it: a session or token alone gets 401 and changes nothing.
TEST(MfaEnrolment, SetupWhileOnNeedsACodeOfTheLiveSecret) {
  auto e = enrolled("Live");
  const auto who = token_of(e.account);
  const std::string live = stored_secret(e.account.id);
  const std::string failures = "mfa_failures:" + e.account.id;

  struct Case {
    const char* what;
    std::optional<std::string> body;
  } refused[] = {{"no body", std::nullopt},
                 {"no code", "{}"},
                 {"a number", R"({"code":123456})"},
                 {"a wrong code", code_body(wrong_code(e.secret))}};
  for (const auto& c : refused) {
    auto r = c.body ? setup_with(who, *c.body) : setup(who);
    EXPECT_EQ(r.status, 401) << c.what;
    EXPECT_EQ(error_of(r), "Invalid MFA code") << c.what;
    EXPECT_EQ(stored_secret(e.account.id), live) << c.what;
  }
  // Only the wrong code was a guess.
  EXPECT_EQ(valkey_get(failures), "1");

  const std::string live_code = code_now(e.secret);
  auto replaced = setup_with(who, code_body(live_code));
  ASSERT_EQ(replaced.status, 200) << replaced.body;
  const std::string fresh = text_of(object_of(replaced.body).at("secret"));
  EXPECT_NE(stored_secret(e.account.id), live);
  EXPECT_EQ(harness().db().scalar("SELECT mfa_enabled FROM users WHERE id = '" + e.account.id + "'"), "t");
  EXPECT_EQ(valkey_get(failures), "1");  // a right code is not counted

  // The old secret is gone: its codes neither replace the new one nor sign
  // in. The new one signs in, its code of the same step included, since a
  // new secret's codes are new codes.
  EXPECT_EQ(setup_with(who, code_body(live_code)).status, 401);
  const std::string token = pending_token(e.account);
  EXPECT_EQ(verify(token, code_now(e.secret, 1)).status, 401);
  EXPECT_EQ(verify(token, code_now(fresh)).status, 200);

  // The live secret's codes share the account's bound with the login step.
  harness().run(harness().state().valkey.command({"SET", failures, "10"})).value();
  auto locked = setup_with(who, code_body(code_now(fresh, 1)));
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(error_of(locked), "Too many MFA attempts, try again later");
}

// A code is accepted once: by the second login step or by confirm, and a
// code of an earlier step than one accepted is refused too. Each refusal is
// a wrong code.
TEST(MfaCodes, EachCodeIsAcceptedOnce) {
  auto a = new_account("Once");
  auto who = bearer_of(login(a));
  const std::string secret = text_of(object_of(setup(who).body).at("secret"));
  const std::string failures = "mfa_failures:" + a.id;
  const std::string code = code_now(secret);
  ASSERT_EQ(confirm(who, code).status, 200);

  auto again = confirm(who, code);
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(error_of(again), "Invalid MFA code");
  const std::string token = pending_token(a);
  auto replayed = verify(token, code);
  EXPECT_EQ(replayed.status, 401);
  EXPECT_EQ(error_of(replayed), "Invalid MFA code");
  EXPECT_EQ(valkey_get(failures), "2");

  // A later step signs in once; then its code, and a code of an earlier
  // step never sent, are refused.
  EXPECT_EQ(verify(token, code_now(secret, 1)).status, 200);
  for (const auto& used : {code_now(secret, 1), code_now(secret, -1)}) {
    auto r = verify(pending_token(a), used);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(error_of(r), "Invalid MFA code");
  }
  EXPECT_EQ(valkey_get(failures), "4");
}

// Two pending logins and a confirm racing with one code: one is accepted.
TEST(MfaCodes, ConcurrentUsesOfOneCodeAcceptOne) {
  auto e = enrolled("Race");
  const auto who = token_of(e.account);
  const std::string first = pending_token(e.account);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // a token of another second
  const std::string second = pending_token(e.account);
  ASSERT_NE(first, second);
  const std::string code = code_now(e.secret);
  auto a = std::async(std::launch::async, [&] { return verify(first, code).status; });
  auto b = std::async(std::launch::async, [&] { return verify(second, code).status; });
  auto c = std::async(std::launch::async, [&] { return confirm(who, code).status; });
  EXPECT_EQ((std::multiset<int>{a.get(), b.get(), c.get()}), (std::multiset<int>{200, 401, 401}));
}
