// Registration, password login, refresh and logout through the whole frame.
#include <algorithm>
#include <future>
#include <set>
#include <thread>

#include "domains/accounts/attempts.hpp"
#include "domains/accounts/password.hpp"
#include "fixture.hpp"

using namespace davrel;
using namespace davrel::test;
using namespace davrel::test::auth_routes;

namespace {

// Wraps the program's own token hash, so the row checks below find a refresh token only when the
// stored token_hash equals what that function gives for the token the client received.
std::string sha256_hex(const std::string& s) { return jwt::hash_token(s); }

// The length is compared first, and upper-case digits fail, so a token of the right size in
// another spelling is still rejected.
bool lower_hex(const std::string& s, size_t n) {
  return s.size() == n && std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Builds the user object byte by byte for exact comparison, so the field order here is part of
// what the tests check. The avatar and bio are inserted raw: callers pass null or a JSON string
// with its own quotes, such as "\"hi\"". The other texts get their quotes here, and nothing is
// escaped, so values holding a quote or backslash would not produce valid JSON.
std::string expected_user(const std::string& id, const std::string& email, const std::string& username,
                          const std::string& display_name, const std::string& avatar, const std::string& bio,
                          bool mfa, const std::string& sub, bool admin, bool onboarded) {
  auto b = [](bool v) { return v ? "true" : "false"; };
  return R"({"id":")" + id + R"(","email":")" + email + R"(","username":")" + username + R"(","display_name":")" +
         display_name + R"(","avatar_url":)" + avatar + R"(,"bio":)" + bio + R"(,"mfa_enabled":)" + b(mfa) +
         R"(,"subscription":")" + sub + R"(","is_platform_admin":)" + b(admin) + R"(,"onboarding_completed":)" +
         b(onboarded) + "}";
}

// Max-Age 2592000 is 30 days (30 * 86400 seconds), the same span the tests expect for the session
// record's time to live and the refresh row's expiry.
std::string expected_cookie(const std::string& sid) {
  return "dvl_session=" + sid + "; Domain=.davrel.chat; Path=/; HttpOnly; Secure; SameSite=None; Max-Age=2592000";
}

// A signed-in route that changes nothing for an account without a second
// factor: 400 when the credential is accepted, 401 when it is not.
int probe(const HeaderList& credential) {
  return harness().call_json("POST", "/api/v1/auth/mfa/confirm", R"({"code":"000000"})", credential).status;
}

// Counts every row of the user, expired ones included, and returns the count as text. Callers
// compare a count before and after rather than a fixed number, since registering already stores a
// row.
std::string refresh_rows(const std::string& user_id) {
  return harness().db().scalar("SELECT COUNT(*) FROM refresh_tokens WHERE user_id = '" + user_id + "'");
}

http::Response refresh_with(const std::string& token) {
  return harness().call_json("POST", "/api/v1/auth/refresh",
                             boost::json::serialize(boost::json::object{{"refresh_token", token}}));
}

}  // namespace

// Follows one registration through each place it leaves a trace: the reply, the access token, the
// cookie, the session record in Valkey, and the refresh, user and namespace rows in PostgreSQL.
// The mixed-case address, the accented name and the padded display name are there to show what is
// kept as sent and what is folded.
TEST(Register, AnswersTheAccountWithCookieSessionAndRefreshRow) {
  auto& h = harness();
  const std::string username = unique("Ann_é");
  const std::string email = "Ann." + unique("Case") + "@Example.COM";
  auto r = h.call_json("POST", "/api/v1/auth/register", register_body(email, username, "password", " Ann  Ex "));
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.headers.get("content-type"), "application/json");

  auto body = object_of(r.body);
  const std::string access = text_of(body.at("access_token")), refresh = text_of(body.at("refresh_token"));
  // The id is taken from the database and not from the reply, so the reply, the token claims and
  // the session record are all checked against an independent source.
  const std::string id = h.db().scalar("SELECT id FROM users WHERE email = '" + email + "'");
  // The two tokens differ on every run, so they are copied from the reply itself. Everything
  // around them, including field order and the lack of extra fields, still has to match exactly.
  EXPECT_EQ(r.body, R"({"access_token":")" + access + R"(","refresh_token":")" + refresh + R"(","user":)" +
                        expected_user(id, email, username, " Ann  Ex ", "null", "null", false, "free", false, false) +
                        "}");
  EXPECT_TRUE(lower_hex(refresh, 64)) << refresh;

  // The access token names the account as registered.
  auto claims = jwt::verify_access_token(access, AppHarness::kJwtSecret);
  // Stops the test here when verification fails, because the claims are dereferenced right after.
  ASSERT_TRUE(claims);
  EXPECT_EQ(claims->sub.to_string(), id);
  EXPECT_EQ(claims->username, username);
  EXPECT_EQ(claims->email, email);

  // One cookie, one session record, one refresh row valid for 30 days.
  auto cookies = r.headers.get_all("set-cookie");
  // Fatal on purpose: cookies[0] is read further down and must exist.
  ASSERT_EQ(cookies.size(), 1u);
  const std::string sid = session_id_of(r);
  auto parsed = Uuid::parse(sid);
  ASSERT_TRUE(parsed) << sid;
  // Printing the parsed id again must give the same text, so only the canonical spelling passes,
  // not merely one that the parser accepts.
  EXPECT_EQ(parsed->to_string(), sid);
  // In the 8-4-4-4-12 layout the first group fills indexes 0 to 7, the second 9 to 12, with
  // hyphens at 8 and 13, so index 14 is the version digit.
  EXPECT_EQ(sid[14], '4');  // version 4
  EXPECT_EQ(cookies[0], expected_cookie(sid));
  auto record = valkey_get("session:" + sid);
  ASSERT_TRUE(record);
  auto rec = object_of(*record);
  EXPECT_EQ(text_of(rec.at("user_id")), id);
  EXPECT_EQ(text_of(rec.at("username")), username);
  EXPECT_EQ(text_of(rec.at("email")), email);
  EXPECT_TRUE(text_of(rec.at("created_at")).ends_with("+00:00"));
  // Allows ten seconds for the test to get this far: anything above 2591990 counts as a full 30
  // days.
  EXPECT_GT(valkey_ttl("session:" + sid), 2592000 - 10);
  auto members = h.run(h.state().valkey.smembers("user_sessions:" + id)).value();
  EXPECT_EQ(members, std::vector<std::string>{sid});
  // One query checks both hash and expiry. NOW() here is later than it was at registration, so the
  // stored expiry must lie at or just below 30 days from now; the minute of slack covers a slow
  // run.
  EXPECT_EQ(h.db().scalar("SELECT COUNT(*) FROM refresh_tokens WHERE user_id = '" + id + "' AND token_hash = '" +
                          sha256_hex(refresh) +
                          "' AND expires_at BETWEEN NOW() + INTERVAL '30 days' - INTERVAL '1 minute' AND NOW() + "
                          "INTERVAL '30 days'"),
            "1");

  // Stored as sent; the name claimed in lower case.
  EXPECT_EQ(h.db().scalar("SELECT username || '|' || display_name || '|' || mfa_enabled || '|' || "
                          "(password_hash LIKE '$argon2id$v=19$m=19456,t=2,p=1$%') FROM users WHERE id = '" + id + "'"),
            username + "| Ann  Ex |false|true");
  // The stem "Ann_é" takes six bytes in UTF-8, four ASCII characters and two bytes for é, so
  // substr(6) is the generated suffix. That suffix is expected unchanged, which relies on it
  // holding no upper-case letters.
  EXPECT_EQ(h.db().scalar("SELECT name || '|' || entity_type FROM namespace WHERE entity_id = '" + id + "'"),
            "ann_é" + username.substr(6) + "|user");
  EXPECT_EQ(probe({{"cookie", "dvl_session=" + sid}}), 400);
}

// Rows with several faults fix the order of the rules. The first breaks the address, password and
// username rules and must answer for the address; "1234567" with username "a" must answer for the
// password. Accepted rows sit at the limits, so a rule that becomes stricter by one shows up here.
TEST(Register, RulesAnswerInOrderFirstFailureWins) {
  struct Case {
    std::string email, password, username, display_name;
    int status;
    std::string error;  // for 400
  };
  // Each call makes a fresh name, so rows of the table do not collide with each other and turn an
  // expected 201 into a 409.
  auto n = [](const std::string& stem) { return unique(stem); };
  // Each Cyrillic letter here is two bytes in UTF-8, so cyr15 is 30 bytes and cyr16 is 32. The
  // first is accepted and the second refused, although 16 characters would fit: the username limit
  // counts bytes.
  std::string cyr15, cyr16;
  for (int i = 0; i < 15; ++i) cyr15 += "Д";
  cyr16 = cyr15 + "Д";
  std::string name30 = n("u");
  // Pads to exactly 30 bytes, the longest name accepted. The generated part must not exceed 30
  // already, as the unsigned subtraction would wrap to a huge length.
  name30 += std::string(30 - name30.size(), 'x');
  std::string email255 = n("e");
  // "@example.com" is 12 bytes, so filling up to 255 - 12 before adding it gives an address of
  // exactly 255 bytes. The refused counterpart in the table is 244 + 12 = 256.
  email255 += std::string(255 - 12 - email255.size(), 'a') + "@example.com";
  // Lengths of the other fields are in bytes too. "éééé" is four characters but eight bytes and
  // passes as a password. The longest display name is 25 + 12 * 2 + 1 = 50 bytes and passes, while
  // 51 fails. An empty display name is accepted as well.
  const std::vector<Case> cases = {
      {"not-an-email", "short", "a", "x", 400, "Invalid email address"},
      {"a@b.c", "password", n("u"), "x", 400, "Invalid email address"},
      {"a@localhost", "password", n("u"), "x", 400, "Invalid email address"},
      {"a b@example.com", "password", n("u"), "x", 400, "Invalid email address"},
      {"ab@example.com ", "password", n("u"), "x", 400, "Invalid email address"},
      {std::string(244, 'a') + "@example.com", "password", n("u"), "x", 400, "Invalid email address"},
      {n("e") + "@example.com", "1234567", "a", "x", 400, "Password must be at least 8 characters"},
      {n("e") + "@example.com", "password", "ab", "x", 400, "Username must be 3-30 characters"},
      {n("e") + "@example.com", "password", std::string(31, 'a'), "x", 400, "Username must be 3-30 characters"},
      {n("e") + "@example.com", "password", cyr16, "x", 400, "Username must be 3-30 characters"},
      {n("e") + "@example.com", "password", "a-b", "x", 400, "Username can only contain letters, numbers, and underscores"},
      {n("e") + "@example.com", "password", "a.b", "x", 400, "Username can only contain letters, numbers, and underscores"},
      {n("e") + "@example.com", "password", "a b", "x", 400, "Username can only contain letters, numbers, and underscores"},
      {n("e") + "@example.com", "password", n("u"), std::string(51, 'd'), 400, "Display name must be 1-50 characters"},
      // Accepted.
      {email255, "password", n("u"), "", 201, ""},
      {n("a.b+c%d") + "@mail.sub.example.co", "éééé", n("u"), "x", 201, ""},
      {n("e") + "@example.com", "password", name30, "x", 201, ""},
      {n("e") + "@example.com", "password", cyr15, "x", 201, ""},
      {n("e") + "@example.com", "password", n("Ünï_"), "x", 201, ""},
      {n("e") + "@example.com", "password", n("用户"), std::string(25, 'x') + "éééééééééééé" + "x", 201, ""},
  };
  for (const auto& c : cases) {
    auto r = harness().call_json("POST", "/api/v1/auth/register",
                                 register_body(c.email, c.username, c.password, c.display_name));
    EXPECT_EQ(r.status, c.status) << c.email << " / " << c.username << ": " << r.body;
    // The text is compared only when both statuses are 400, so an unexpected success is reported
    // once, as a wrong status, and its body is not searched for an error.
    if (c.status == 400 && r.status == 400) EXPECT_EQ(error_of(r), c.error) << c.email << " / " << c.username;
  }
  // Nothing was written for a refused request.
  EXPECT_EQ(harness().db().scalar("SELECT COUNT(*) FROM users WHERE username IN ('a', 'ab', 'a-b', '" +
                                  std::string(31, 'a') + "')"),
            "0");
  // A field that is absent fails while the body is decoded, with 422 and the field's name, unlike
  // a present but unacceptable value, which gets 400 from the rules above.
  auto missing = harness().call_json("POST", "/api/v1/auth/register",
                                     R"({"email":"m@example.com","password":"password","username":"mmm"})");
  EXPECT_EQ(missing.status, 422);
  EXPECT_NE(missing.body.find("display_name"), std::string::npos);
}

// Names and addresses are taken regardless of letter case. A name can be taken in two ways, by a
// user or by another kind of entity in the namespace table, and the two give different messages.
TEST(Register, TakenNamesAnswer409) {
  auto a = new_account("Taken");
  std::string upper_name = a.username;
  // The cast to unsigned char matters because passing a negative char value to std::toupper is
  // undefined behaviour.
  for (auto& ch : upper_name) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::string upper_email = a.email;
  for (auto& ch : upper_email) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::string slug = unique("slugname");
  // Claims the name without any users row behind it, so the conflict can come only from the
  // namespace table and must give the other message.
  harness().db().exec("INSERT INTO namespace (name, entity_type, entity_id) VALUES ('" + slug +
                      "', 'vantle', gen_random_uuid())");
  std::string upper_slug = slug;
  upper_slug[0] = 'S';
  // Each row collides in a single field and has a fresh value in the other, so the 409 can be
  // traced to that field.
  struct Case {
    std::string email, username, error;
  } cases[] = {{unique("x") + "@example.com", upper_name, "Email or username already taken"},
               {upper_email, unique("fresh"), "Email or username already taken"},
               {unique("y") + "@example.com", upper_slug, "Name already taken"}};
  for (const auto& c : cases) {
    auto r = harness().call_json("POST", "/api/v1/auth/register", register_body(c.email, c.username, "password", "x"));
    EXPECT_EQ(r.status, 409) << c.username;
    EXPECT_EQ(error_of(r), c.error);
  }
}

// Two registrations of one name in different letter case at the same time:
// one account, and the loser answers 409 with nothing left behind.
TEST(Register, ConcurrentSameNameLeavesOneAccount) {
  // Whether the two requests really overlap is up to the scheduler, so the race is repeated with a
  // new name each round.
  for (int round = 0; round < 6; ++round) {
    const std::string name = unique("racer");
    std::string upper = name;
    upper[0] = 'R';
    // The addresses differ, so the name is the only thing in conflict. Capturing by reference is
    // sound because both futures are waited for before name and upper go out of scope.
    auto one = std::async(std::launch::async, [&] {
      return harness().call_json("POST", "/api/v1/auth/register", register_body(name + "@a.example.com", name, "password", "x"));
    });
    auto two = std::async(std::launch::async, [&] {
      return harness().call_json("POST", "/api/v1/auth/register", register_body(name + "@b.example.com", upper, "password", "x"));
    });
    auto r1 = one.get(), r2 = two.get();
    // Either request may win, so the statuses are compared without regard to order.
    std::multiset<int> statuses{r1.status, r2.status};
    EXPECT_EQ(statuses, (std::multiset<int>{201, 409})) << r1.body << " " << r2.body;
    // When neither reply is a 409 this picks r2, which is why the next line looks at the status
    // again before reading an error.
    const auto& loser = r1.status == 409 ? r1 : r2;
    if (loser.status == 409) EXPECT_EQ(error_of(loser), "Email or username already taken");
    // The winner may have either spelling, hence LOWER on the stored name. The namespace row is
    // looked up by the lower-case form directly, since that is how names are claimed.
    EXPECT_EQ(harness().db().scalar("SELECT COUNT(*) FROM users WHERE LOWER(username) = '" + name + "'"), "1");
    EXPECT_EQ(harness().db().scalar("SELECT COUNT(*) FROM namespace WHERE name = '" + name + "'"), "1");
  }
}

TEST(Login, AnswersTheStoredAccountWithCookieAndAnyEmailCase) {
  auto a = new_account("Log");
  // Gives the optional fields values other than those a new account has, so the reply below can
  // match only if it was filled from the stored row.
  harness().db().exec("UPDATE users SET avatar_url = 'https://x/a.png', bio = 'hi', subscription = 'pro', "
                      "is_platform_admin = true, onboarding_completed = true WHERE id = '" + a.id + "'");
  // Only the address changes case. The reply is still compared with a.email, so it must carry the
  // stored spelling and not the one typed at login.
  Account shouted = a;
  for (auto& ch : shouted.email) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::string before = refresh_rows(a.id);
  auto r = login(shouted);
  ASSERT_EQ(r.status, 200) << r.body;
  auto body = object_of(r.body);
  const std::string access = text_of(body.at("access_token")), refresh = text_of(body.at("refresh_token"));
  EXPECT_EQ(r.body, R"({"access_token":")" + access + R"(","refresh_token":")" + refresh + R"(","user":)" +
                        expected_user(a.id, a.email, a.username, "Some One", R"("https://x/a.png")", R"("hi")", false,
                                      "pro", true, true) +
                        "}");
  ASSERT_EQ(r.headers.get_all("set-cookie").size(), 1u);
  EXPECT_EQ(r.headers.get("set-cookie"), expected_cookie(session_id_of(r)));
  EXPECT_EQ(std::stoi(refresh_rows(a.id)), std::stoi(before) + 1);

  // A second login is a second, independent sign-in; both sessions work.
  auto again = login(a);
  ASSERT_EQ(again.status, 200);
  EXPECT_NE(text_of(object_of(again.body).at("refresh_token")), refresh);
  EXPECT_NE(session_id_of(again), session_id_of(r));
  EXPECT_EQ(probe({{"cookie", "dvl_session=" + session_id_of(r)}}), 400);
  EXPECT_EQ(probe({{"cookie", "dvl_session=" + session_id_of(again)}}), 400);
  EXPECT_EQ(probe({{"authorization", "Bearer " + access}}), 400);
}

// A refused login leaves no cookie, whatever the reason. A disabled account gives the same answer
// for a right and a wrong password, and a stored hash that cannot be read is a server error, not a
// wrong password.
TEST(Login, Refusals) {
  auto a = new_account("Ref");
  auto disabled = new_account("Dis");
  harness().db().exec("UPDATE users SET is_active = false WHERE id = '" + disabled.id + "'");
  auto broken = new_account("Brk");
  harness().db().exec("UPDATE users SET password_hash = 'not-a-hash' WHERE id = '" + broken.id + "'");
  struct Case {
    std::string email, password;
    int status;
    std::string error;
  } cases[] = {{"nobody-" + a.email, a.password, 401, "Invalid credentials"},
               {a.email, a.password + "x", 401, "Invalid credentials"},
               {disabled.email, "wrong", 401, "Account is disabled"},
               {disabled.email, disabled.password, 401, "Account is disabled"},
               {broken.email, broken.password, 500, "Internal server error"}};
  for (const auto& c : cases) {
    // Only the address and password are filled in, as these are what the login needs; the
    // remaining members stay empty.
    auto r = login(Account{c.email, "", c.password, ""});
    EXPECT_EQ(r.status, c.status) << c.email;
    EXPECT_EQ(error_of(r), c.error) << c.email;
    EXPECT_FALSE(r.headers.contains("set-cookie"));
  }
  EXPECT_EQ(harness().call_json("POST", "/api/v1/auth/login", R"({"email":"a@b.co"})").status, 422);
}

// An unknown address costs a password check too, so the reply's timing
// does not tell which addresses are registered. (Counted rather than timed:
// timings on a loaded machine say little.)
TEST(Login, UnknownEmailRunsAPasswordCheckLikeAWrongPassword) {
  auto a = new_account("Tim");
  // Measures one login as the difference of a shared counter, so it is exact only while nothing
  // else is checking passwords. The account is created before the first measurement for that
  // reason.
  auto checks_for = [](const Account& who) {
    auto before = davrel::auth::password::hash_checks_run();
    EXPECT_EQ(login(who).status, 401);
    return davrel::auth::password::hash_checks_run() - before;
  };
  EXPECT_EQ(checks_for(Account{a.email, "", "wrong-password", ""}), 1u);
  EXPECT_EQ(checks_for(Account{"nobody-" + a.email, "", "wrong-password", ""}), 1u);
}

// Wrong passwords are bounded per account, under concurrent guessing too:
// past the bound every password, the right one included, is refused before
// anything is hashed, while what is already signed in stays so.
TEST(Login, WrongPasswordsPerAccountAreBounded) {
  namespace auth = davrel::auth;
  auto a = new_account("Guess");
  auto other = new_account("Bystander");
  // The counter is found by account id and not by the address typed, so the test reads the same
  // key the login code uses.
  const std::string key = auth::password_failures_key(a.id);
  auto signed_in = login(a);
  ASSERT_EQ(signed_in.status, 200);
  EXPECT_FALSE(valkey_get(key));  // a right password is not counted

  const int bound = auth::kPasswordBound.max_failures;
  const auto hashed_before = auth::password::hash_checks_run();
  std::vector<std::future<std::multiset<int>>> guessers;
  for (int g = 0; g < 5; ++g)
    guessers.push_back(std::async(std::launch::async, [&, g] {
      std::multiset<int> statuses;
      // Guesser g tries g, g + 5, g + 10 and so on, so together the five cover 0 to bound + 4 once
      // each. With a bound of 10, for instance, that would be 15 attempts, three per guesser: 10
      // answered 401 and 5 answered 429.
      for (int i = g; i < bound + 5; i += 5)
        statuses.insert(login(Account{a.email, "", "wrong-" + std::to_string(i), ""}).status);
      return statuses;
    }));
  std::multiset<int> statuses;
  // get() waits for the guesser and rethrows anything it threw. Merging into a multiset keeps
  // duplicates, so no status is lost from the counts.
  for (auto& g : guessers) statuses.merge(g.get());
  EXPECT_EQ(statuses.count(401), static_cast<size_t>(bound));
  EXPECT_EQ(statuses.count(429), 5u);
  // Exactly bound checks for bound + 5 attempts shows that the refused ones never reached the
  // hash, even when they arrived together.
  EXPECT_EQ(auth::password::hash_checks_run() - hashed_before, static_cast<uint64_t>(bound));
  // The counter stops at the bound: refused attempts do not raise it.
  EXPECT_EQ(valkey_get(key), std::to_string(bound));
  auto ttl = valkey_ttl(key);
  // The window is one hour, 3600 seconds, with ten seconds allowed for the attempts to run.
  EXPECT_GT(ttl, 3590);
  EXPECT_LE(ttl, 3600);

  const auto hashed_at_bound = auth::password::hash_checks_run();
  auto right = login(a);
  EXPECT_EQ(right.status, 429);
  EXPECT_EQ(right.body, R"({"error":"Too many login attempts, try again later"})");
  EXPECT_FALSE(right.headers.contains("set-cookie"));
  EXPECT_EQ(auth::password::hash_checks_run(), hashed_at_bound);
  EXPECT_EQ(valkey_get(key), std::to_string(bound));

  // The session and token from before, and other accounts, are untouched.
  EXPECT_EQ(probe({{"cookie", "dvl_session=" + session_id_of(signed_in)}}), 400);
  EXPECT_EQ(probe({{"authorization", "Bearer " + text_of(object_of(signed_in.body).at("access_token"))}}), 400);
  EXPECT_EQ(login(other).status, 200);

  // Once the window is over the right password signs in again.
  ASSERT_EQ(harness().run(harness().state().valkey.del(key)).value(), 1);
  EXPECT_EQ(login(a).status, 200);
}

TEST(Refresh, RotatesOnceAndReadsTheAccountAnew) {
  auto a = new_account("Rot");
  auto first = login(a);
  const std::string old_token = text_of(object_of(first.body).at("refresh_token"));
  const std::string renamed = a.username + "_n";
  // Changes the row after the token was issued, so the new name can reach the reply and the new
  // access token only through a fresh read of the account.
  harness().db().exec("UPDATE users SET username = '" + renamed + "', bio = 'b' WHERE id = '" + a.id + "'");

  auto r = refresh_with(old_token);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(r.headers.contains("set-cookie"));
  auto body = object_of(r.body);
  const std::string access = text_of(body.at("access_token")), next = text_of(body.at("refresh_token"));
  EXPECT_NE(next, old_token);
  EXPECT_EQ(r.body, R"({"access_token":")" + access + R"(","refresh_token":")" + next + R"(","user":)" +
                        expected_user(a.id, a.email, renamed, "Some One", "null", R"("b")", false, "free", false,
                                      false) +
                        "}");
  EXPECT_EQ(jwt::verify_access_token(access, AppHarness::kJwtSecret)->username, renamed);

  auto reused = refresh_with(old_token);
  EXPECT_EQ(reused.status, 401);
  EXPECT_EQ(error_of(reused), "Invalid or expired refresh token");
  // The successor still works after the old token was presented again, so reuse of a spent token
  // does not revoke the one that replaced it.
  EXPECT_EQ(refresh_with(next).status, 200);
  EXPECT_EQ(harness().call_json("POST", "/api/v1/auth/refresh", R"({"token":"x"})").status, 422);
}

TEST(Refresh, ConcurrentUseOfOneTokenSucceedsOnce) {
  auto a = new_account("Con");
  for (int round = 0; round < 4; ++round) {
    // A token is spent by its first successful use, so each round logs in for a new one.
    const std::string token = text_of(object_of(login(a).body).at("refresh_token"));
    auto one = std::async(std::launch::async, [&] { return refresh_with(token).status; });
    auto two = std::async(std::launch::async, [&] { return refresh_with(token).status; });
    std::multiset<int> statuses{one.get(), two.get()};
    EXPECT_EQ(statuses, (std::multiset<int>{200, 401}));
  }
}

TEST(Refresh, ExpiredAndDisabled) {
  auto a = new_account("Exp");
  const std::string token = text_of(object_of(login(a).body).at("refresh_token"));
  const std::string where = " WHERE token_hash = '" + sha256_hex(token) + "'";
  // Moves the expiry into the past in place of waiting 30 days. The refusal that follows must
  // leave the row where it is, which the count of 1 confirms.
  harness().db().exec("UPDATE refresh_tokens SET expires_at = NOW() - INTERVAL '1 second'" + where);
  EXPECT_EQ(error_of(refresh_with(token)), "Invalid or expired refresh token");
  EXPECT_EQ(harness().db().scalar("SELECT COUNT(*) FROM refresh_tokens" + where), "1");
  // Logout deletes it, expired or not.
  auto out = harness().call_json("POST", "/api/v1/auth/logout",
                                 boost::json::serialize(boost::json::object{{"refresh_token", token}}));
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(harness().db().scalar("SELECT COUNT(*) FROM refresh_tokens" + where), "0");

  const std::string live = text_of(object_of(login(a).body).at("refresh_token"));
  harness().db().exec("UPDATE users SET is_active = false WHERE id = '" + a.id + "'");
  // The account is disabled after the token was issued. The first attempt names the reason, but it
  // also uses the token up, so the second attempt with the same token is answered as invalid.
  auto r = refresh_with(live);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(error_of(r), "Account is disabled");
  EXPECT_EQ(error_of(refresh_with(live)), "Invalid or expired refresh token");
}

TEST(Logout, EveryFormClearsTheCookieAndRemovesOnlyWhatItNames) {
  // Domain and Path repeat those of the cookie set at login, because a browser replaces a cookie
  // only when name, domain and path agree. Max-Age=0 then makes it drop the cookie at once.
  const std::string cleared = "dvl_session=; Domain=.davrel.chat; Path=/; HttpOnly; Secure; SameSite=None; Max-Age=0";
  // Nothing at all.
  auto bare = harness().call("POST", "/api/v1/auth/logout");
  EXPECT_EQ(bare.status, 200);
  EXPECT_EQ(bare.body, R"({"message":"Logged out"})");
  EXPECT_EQ(bare.headers.get_all("set-cookie"), std::vector<std::string_view>{cleared});

  // A cookie and a body of another content type: the session goes, the
  // refresh token stays, the access token still works.
  auto a = new_account("Out");
  auto in = login(a);
  const std::string sid = session_id_of(in);
  const std::string token = text_of(object_of(in.body).at("refresh_token"));
  const std::string access = text_of(object_of(in.body).at("access_token"));
  // The real session id comes after an unrelated cookie and an empty dvl_session piece, so logout
  // has to look past both. The body does hold the refresh token, but as text/plain it must not be
  // read as JSON.
  auto r = harness().call("POST", "/api/v1/auth/logout",
                          {{"content-type", "text/plain"}, {"cookie", "theme=dark; dvl_session=; dvl_session=" + sid}},
                          boost::json::serialize(boost::json::object{{"refresh_token", token}}));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.get("set-cookie"), cleared);
  EXPECT_FALSE(valkey_get("session:" + sid));
  auto members = harness().run(harness().state().valkey.smembers("user_sessions:" + a.id)).value();
  // Logout deletes the session record but leaves its id in the user's set, so a member of that set
  // does not prove that the session still exists.
  EXPECT_NE(std::find(members.begin(), members.end(), sid), members.end());
  EXPECT_EQ(harness().db().scalar("SELECT COUNT(*) FROM refresh_tokens WHERE token_hash = '" + sha256_hex(token) + "'"),
            "1");
  EXPECT_EQ(probe({{"cookie", "dvl_session=" + sid}}), 401);
  // The access token is verified on its own and is not tied to the session, so ending the session
  // does not end it.
  EXPECT_EQ(probe({{"authorization", "Bearer " + access}}), 400);

  // A JSON body revokes its token; malformed JSON is ignored.
  auto json_out = harness().call_json("POST", "/api/v1/auth/logout",
                                      boost::json::serialize(boost::json::object{{"refresh_token", token}}));
  EXPECT_EQ(json_out.status, 200);
  EXPECT_EQ(harness().db().scalar("SELECT COUNT(*) FROM refresh_tokens WHERE token_hash = '" + sha256_hex(token) + "'"),
            "0");
  EXPECT_EQ(harness().call_json("POST", "/api/v1/auth/logout", "{not json").status, 200);
}

// Letter-case variants of one address racing each other: one account, the
// others the taken answer (login matches addresses case-insensitively, so a
// second account could never sign in).
TEST(Register, CaseVariantsOfOneEmailRacingLeaveOneAccount) {
  const std::string stem = unique("mix");
  std::vector<std::future<http::Response>> runs;
  for (int i = 0; i < 8; ++i) {
    std::string email = stem + "@ex.example.com";
    // The bits of i choose which positions, taken modulo 3, become upper case. For "mix", i = 1
    // gives "Mix", i = 5 gives "MiX" and i = 7 gives "MIX"; i = 0 leaves it alone. Digits and
    // punctuation are unaffected.
    for (size_t k = 0; k < email.size(); ++k)
      if ((i >> (k % 3)) & 1) email[k] = static_cast<char>(std::toupper(static_cast<unsigned char>(email[k])));
    // Captured by value because email and i belong to one pass of the loop, while the request may
    // still be running after it. The usernames differ by i, so only the address can cause a
    // conflict.
    runs.push_back(std::async(std::launch::async, [email, i, stem] {
      return harness().call_json("POST", "/api/v1/auth/register",
                                 register_body(email, stem + "_" + std::to_string(i), "password", "x"));
    }));
  }
  int created = 0;
  for (auto& f : runs) {
    auto r = f.get();
    if (r.status == 201) {
      ++created;
    } else {
      EXPECT_EQ(r.status, 409) << r.body;
      EXPECT_EQ(error_of(r), "Email or username already taken");
    }
  }
  EXPECT_EQ(created, 1);
  EXPECT_EQ(harness().db().scalar("SELECT COUNT(*) FROM users WHERE LOWER(email) = LOWER('" + stem +
                                  "@ex.example.com')"),
            "1");
}

// Another site's page cannot end a browser session; without a cookie there
// is no session to protect and the origin is not looked at.
TEST(Logout, ForeignOriginWithASessionCookieIsRefused) {
  auto a = new_account("Xsite");
  auto in = login(a);
  const std::string sid = session_id_of(in);
  auto r = harness().call("POST", "/api/v1/auth/logout",
                          {{"cookie", "dvl_session=" + sid}, {"origin", "https://evil.example"}});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(error_of(r), "Origin not allowed");
  // A refusal must not send the clearing cookie either, or the foreign page would still sign the
  // browser out. The session record is checked next for the same reason.
  EXPECT_FALSE(r.headers.get("set-cookie"));
  EXPECT_TRUE(valkey_get("session:" + sid));

  auto own = harness().call("POST", "/api/v1/auth/logout",
                            {{"cookie", "dvl_session=" + sid}, {"origin", "https://app.davrel.chat"}});
  EXPECT_EQ(own.status, 200);
  EXPECT_FALSE(valkey_get("session:" + sid));
  EXPECT_EQ(harness().call("POST", "/api/v1/auth/logout", {{"origin", "https://evil.example"}}).status, 200);
}
