/*
 * Exercises access tokens from both ends. Tokens come either from the public creator or from the
 * raw signer, which puts a valid signature on a hand-written header and payload, and the tests
 * then check what the verifier makes of them. That second route makes it possible to spoil one
 * claim or the algorithm alone. The remaining tests cover the digest, the refresh tokens and the
 * base64url codec that the token format rests on. The tests share constants but no changing state,
 * so their order does not matter.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "domains/accounts/jwt.hpp"
#include "common/crypto.hpp"

using namespace davrel;
using namespace davrel::auth;

namespace {
// The same UUID is spelled out in payload(), so created and hand-signed tokens name the same
// subject.
const UserId kUser{*Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8")};
constexpr std::string_view kSecret = "test-secret-value-20";
constexpr std::string_view kHs256 = R"({"typ":"JWT","alg":"HS256"})";

int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}
// `extra` is spliced in unescaped before the closing brace, so it must start with a comma: an exp
// of 5 with `,"iat":1` ends in `"exp":5,"iat":1}`. This also allows a key to be repeated.
std::string payload(int64_t exp, std::string_view extra = "") {
  return std::string(R"({"sub":"67e55044-10b1-426f-9247-bb680e5fe0c8","username":"ann","email":"a@x.io","exp":)") +
         std::to_string(exp) + std::string(extra) + "}";
}
}  // namespace

TEST(Jwt, SignedTokenVerifiesWithItsClaimsAndFormat) {
  auto t = jwt::create_access_token(kUser, "ann", "a@x.io", kSecret);
  ASSERT_TRUE(t);
  auto first_dot = t->find('.');
  // Compared as text, so the order of the header's keys counts too.
  EXPECT_EQ(crypto::base64url_decode(t->substr(0, first_dot)), std::string(kHs256));
  auto c = jwt::verify_access_token(*t, kSecret);
  ASSERT_TRUE(c) << c.error().reason;
  EXPECT_EQ(c->sub, kUser);
  EXPECT_EQ(c->username, "ann");
  EXPECT_EQ(c->email, "a@x.io");
  // The default lifetime is 900 s; the margin of 2 covers seconds that pass between signing and
  // this call to now().
  EXPECT_NEAR(c->exp, now() + 900, 2);
  EXPECT_EQ(t->find('='), std::string::npos);
}

TEST(Jwt, LeewayIsSixtySeconds) {
  // Read once and passed in as the verifier's clock, so a passing second cannot blur the boundary:
  // an exp of n - 60 is at its last accepted second, n - 61 is one past it.
  int64_t n = now();
  auto at = [&](int64_t exp) { return jwt::sign_raw(kHs256, payload(exp), kSecret); };
  EXPECT_TRUE(jwt::verify_access_token(at(n - 60), kSecret, jwt::Kind::access, n));
  EXPECT_FALSE(jwt::verify_access_token(at(n - 61), kSecret, jwt::Kind::access, n));
  // Signed 900 s ago: accepted until 960 s after signing.
  EXPECT_TRUE(jwt::verify_access_token(at(n + 900), kSecret, jwt::Kind::access, n + 960));
  EXPECT_FALSE(jwt::verify_access_token(at(n + 900), kSecret, jwt::Kind::access, n + 961));
}

TEST(Jwt, RefusedTokens) {
  // Ten minutes ahead, so a token with this as its sole exp cannot be refused for its age.
  int64_t exp = now() + 600;
  struct Case {
    const char* name;
    std::string token;
  } cases[] = {
      {"HS512 header", jwt::sign_raw(R"({"typ":"JWT","alg":"HS512"})", payload(exp), kSecret)},
      {"none header", jwt::sign_raw(R"({"alg":"none"})", payload(exp), kSecret)},
      {"other secret", jwt::sign_raw(kHs256, payload(exp), "another-secret")},
      {"aud claim", jwt::sign_raw(kHs256, payload(exp, R"(,"aud":"x")"), kSecret)},
      {"duplicate claim", jwt::sign_raw(kHs256, payload(exp, R"(,"exp":1)"), kSecret)},
      {"no username", jwt::sign_raw(kHs256, R"({"sub":"67e55044-10b1-426f-9247-bb680e5fe0c8","email":"e","exp":)" +
                                               std::to_string(exp) + "}",
                                    kSecret)},
      {"sub not uuid", jwt::sign_raw(kHs256, R"({"sub":"nope","username":"u","email":"e","exp":)" +
                                                 std::to_string(exp) + "}",
                                     kSecret)},
      {"exp as text", jwt::sign_raw(kHs256, R"({"sub":"67e55044-10b1-426f-9247-bb680e5fe0c8","username":"u","email":"e","exp":"1"})",
                                    kSecret)},
      {"two parts", "abc.def"},
      {"four parts", "a.b.c.d"},
      {"empty", ""},
      {"mfa-pending token as access", *jwt::create_access_token(kUser, "ann", "a@x.io", kSecret, jwt::Kind::mfa_pending)},
  };
  for (const auto& c : cases) EXPECT_FALSE(jwt::verify_access_token(c.token, kSecret)) << c.name;
  // And the other way round: an access token is no pending token.
  auto access = jwt::create_access_token(kUser, "ann", "a@x.io", kSecret);
  EXPECT_FALSE(jwt::verify_access_token(*access, kSecret, jwt::Kind::mfa_pending));
  // The control for the table's last case: a pending token is good under its own kind, so only the
  // kind gets it refused as access.
  auto pending = jwt::create_access_token(kUser, "ann", "a@x.io", kSecret, jwt::Kind::mfa_pending);
  EXPECT_TRUE(jwt::verify_access_token(*pending, kSecret, jwt::Kind::mfa_pending));
}

TEST(Jwt, ExtraClaimsAccepted) {
  // The nbf lies far in the future and the token still passes, so not-before is not enforced. An
  // aud claim, by contrast, gets a token refused.
  int64_t exp = now() + 600;
  EXPECT_TRUE(jwt::verify_access_token(
      jwt::sign_raw(kHs256, payload(exp, R"(,"nbf":99999999999,"iat":1)"), kSecret), kSecret));
}

TEST(Jwt, NoSecretFailsClosed) {
  EXPECT_FALSE(jwt::create_access_token(kUser, "a", "b", ""));
  auto t = jwt::sign_raw(kHs256, payload(now() + 600), "");
  EXPECT_FALSE(jwt::verify_access_token(t, ""));
}

TEST(Jwt, DigestsAndRefreshTokens) {
  // The published SHA-256 example for "abc", in lower-case hex.
  EXPECT_EQ(jwt::hash_token("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  auto r1 = jwt::generate_refresh_token(), r2 = jwt::generate_refresh_token();
  // 64 hex digits carry 32 bytes.
  EXPECT_EQ(r1.size(), 64u);
  EXPECT_NE(r1, r2);
  EXPECT_EQ(r1.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(jwt::hash_token(r1).size(), 64u);
}

TEST(Base64Url, RoundTripAndStrictness) {
  // Lengths 0 to 6 meet each remainder modulo 3, where padding would otherwise appear. The
  // explicit length 3 keeps the trailing zero byte in the string.
  for (std::string s : std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\xff\xfe\x00", 3)}) {
    auto e = crypto::base64url_encode(s);
    EXPECT_EQ(e.find('='), std::string::npos);
    EXPECT_EQ(crypto::base64url_decode(e), s);
  }
  // The bits 111110 111111 1111(00) are the values 62, 63 and 60, so this covers both characters
  // that differ from plain base64.
  EXPECT_EQ(crypto::base64url_encode("\xfb\xff"), "-_8");
  EXPECT_FALSE(crypto::base64url_decode("Zg=="));
  // One character carries 6 bits, too few for a byte.
  EXPECT_FALSE(crypto::base64url_decode("Z"));
  // "Zg" is the spelling of "f"; accepting "Zh" as well would give one value two encodings.
  EXPECT_FALSE(crypto::base64url_decode("Zh"));  // non-zero trailing bits
  EXPECT_FALSE(crypto::base64url_decode("a+b/"));
}

