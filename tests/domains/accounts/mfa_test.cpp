/*
 * Follows a one-time-code secret from its base32 form to an accepted code, using published vectors
 * and the edges of the time window. Expected codes are computed from the raw key bytes while the
 * matcher gets the same key in base32, so their agreement also covers the decoding. The later
 * tests cover the URI that carries the secret to an authenticator app, and the sealing of the
 * secret for storage with the accepted forms of its key. Each test builds its own inputs.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "domains/accounts/mfa.hpp"

using namespace davrel;
namespace mfa = davrel::auth::mfa;

namespace {
// RFC 6238 appendix B, SHA-1 key.
constexpr std::string_view kRfcKey = "12345678901234567890";

// Whether `code` matches any step of the window.
Result<bool, std::string> verify_totp(std::string_view secret, std::string_view code, int64_t now) {
  auto step = mfa::matching_step(secret, code, now);
  if (!step) return unexpected(std::move(step).error());
  // An unusable secret or clock has already left as an error above; here an empty step means the
  // check ran and the code matched nothing, which becomes false.
  return step->has_value();
}
}  // namespace

TEST(Totp, Rfc6238VectorsSixDigits) {
  // The RFC gives 8 digits; 6-digit codes are their last six.
  struct V {
    int64_t time;
    const char* code;
  } vectors[] = {{59, "287082"},         {1111111109, "081804"}, {1111111111, "050471"},
                 {1234567890, "005924"}, {2000000000, "279037"}, {20000000000, "353130"}};
  std::string secret = mfa::base32_encode(kRfcKey);
  for (const auto& v : vectors) {
    // The counter is the time divided by 30, rounded down: 59 gives counter 1.
    EXPECT_EQ(mfa::hotp(kRfcKey, static_cast<uint64_t>(v.time / 30)), v.code) << v.time;
    EXPECT_EQ(verify_totp(secret, v.code, v.time).value(), true) << v.time;
  }
}

TEST(Totp, WindowIsOneStepEachWayAndCodesMustBeExact) {
  std::string secret = mfa::base32_encode(kRfcKey);
  const int64_t now = 1234567890;  // step T; its code is "005924"
  // 1234567890 / 30 is exactly 41152263, so `now` is the first second of its step.
  const uint64_t t = now / 30;
  struct C {
    std::string code;
    bool ok;
  } cases[] = {{mfa::hotp(kRfcKey, t - 1), true},  {mfa::hotp(kRfcKey, t + 1), true},
               {mfa::hotp(kRfcKey, t - 2), false}, {mfa::hotp(kRfcKey, t + 2), false},
               {"005924", true},  {"5924", false},  {"05924", false},   {" 005924", false},
               {"005924 ", false}, {"0059240", false}, {"", false},     {"00592a", false}};
  // A malformed code such as "5924" must come back as false, not as an error, because the value is
  // read here without checking for one.
  for (const auto& c : cases) EXPECT_EQ(verify_totp(secret, c.code, now).value(), c.ok) << "'" << c.code << "'";
  // The step a code belongs to, which is what a used code is recorded by.
  for (uint64_t step : {t - 1, t, t + 1})
    EXPECT_EQ(mfa::matching_step(secret, mfa::hotp(kRfcKey, step), now).value(), step);
  EXPECT_EQ(mfa::matching_step(secret, mfa::hotp(kRfcKey, t + 2), now).value(), std::nullopt);
}

TEST(Totp, UnusableSecretsAndClocksAreErrors) {
  EXPECT_FALSE(verify_totp("not base32!", "123456", 100));
  // The minimum is 16 bytes, counted after base32 decoding: this secret has 15 and the next one
  // exactly 16.
  EXPECT_FALSE(verify_totp(mfa::base32_encode("only-15-bytes!!"), "123456", 100));
  // Tests only that there is a result, not that the code matched; the codes in this test are
  // arbitrary.
  EXPECT_TRUE(verify_totp(mfa::base32_encode("exactly-16-bytes"), "123456", 100));
  EXPECT_FALSE(verify_totp(mfa::base32_encode(kRfcKey), "123456", -1));
  // At the epoch there is no step T-1; T and T+1 still count.
  EXPECT_EQ(verify_totp(mfa::base32_encode(kRfcKey), mfa::hotp(kRfcKey, 1), 0).value(), true);
}

TEST(Base32, Rfc4648VectorsBothWays) {
  std::pair<std::string_view, std::string_view> vectors[] = {{"", ""},          {"f", "MY"},         {"fo", "MZXQ"},
                                                              {"foo", "MZXW6"}, {"foob", "MZXW6YQ"}, {"fooba", "MZXW6YTB"},
                                                              {"foobar", "MZXW6YTBOI"}};
  for (auto [plain, encoded] : vectors) {
    EXPECT_EQ(mfa::base32_encode(plain), encoded);
    EXPECT_EQ(mfa::base32_decode(encoded), std::string(plain));
  }
  // Decoding ignores case, though encoding writes upper case.
  EXPECT_EQ(mfa::base32_decode("mzxw6ytboi"), std::string("foobar"));
  // Lengths 1, 3 and 6 leave 5, 7 and 6 bits over after whole bytes, which no encoder produces.
  // The other entries hold padding, a digit outside the alphabet and a space.
  for (std::string_view bad : {"M", "MZX", "MZXW6Y", "MZXW6YQ=", "MZXW1", "MZ XW"})
    EXPECT_FALSE(mfa::base32_decode(bad)) << bad;
}

TEST(KeyUri, EncodesLabelAndCarriesTheSecret) {
  EXPECT_EQ(mfa::key_uri("JBFHX9CSUMMI2IFV", "a.b+c@example.com"),
            "otpauth://totp/Davrel:a.b%2Bc%40example.com?secret=JBFHX9CSUMMI2IFV&issuer=Davrel");
  // Escaping works per byte, so é becomes its two UTF-8 bytes, %C3%A9. Letters, digits and "-._~"
  // stay as they are.
  EXPECT_EQ(mfa::percent_encode("Az09-._~ é/"), "Az09-._~%20%C3%A9%2F");

  auto s = mfa::generate_totp_secret("ann+x@example.com");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->secret.size(), 32u);
  // 20 bytes are 160 bits, which fill 32 base32 characters of 5 bits with no remainder.
  EXPECT_EQ(mfa::base32_decode(s->secret)->size(), 20u);
  EXPECT_EQ(s->uri, "otpauth://totp/Davrel:ann%2Bx%40example.com?secret=" + s->secret + "&issuer=Davrel");
  EXPECT_NE(mfa::generate_totp_secret("ann+x@example.com")->secret, s->secret);
  // In the URI's label a colon separates issuer and account, so an account name containing one is
  // refused.
  EXPECT_FALSE(mfa::generate_totp_secret("a:b@example.com"));
}

TEST(SealedSecret, RoundTripsAndRefusesWrongKeysAndTampering) {
  auto key = mfa::parse_key(std::string(64, 'a')).value();
  auto other = mfa::parse_key("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=").value();
  const std::string secret = "JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI";
  auto sealed = mfa::seal_secret(secret, key).value();
  EXPECT_TRUE(sealed.starts_with("v1:"));
  // The 60 bytes divide evenly by 3, so the base64 text has 80 characters and no padding.
  EXPECT_EQ(sealed.size(), 3u + 80u);  // base64 of 12 + 32 + 16 bytes
  EXPECT_EQ(sealed.find(secret), std::string::npos);
  EXPECT_NE(mfa::seal_secret(secret, key).value(), sealed);  // a fresh nonce each time
  EXPECT_EQ(mfa::open_secret(sealed, key).value(), secret);

  // Once with a wrong key and once with no key at all.
  for (auto k : {std::optional<mfa::Key>(other), std::optional<mfa::Key>()}) {
    auto r = mfa::open_secret(sealed, k);
    ASSERT_FALSE(r);
    // The error text must not give away the secret.
    EXPECT_EQ(r.error().find(secret), std::string::npos);
  }
  std::string tampered = sealed;
  // Position 10 lies in the base64 text behind the prefix. Swapping in 'A' or 'B' keeps that text
  // decodable, so the refusal comes from opening the sealed bytes; the next case covers text that
  // does not decode.
  tampered[10] = tampered[10] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(mfa::open_secret(tampered, key));
  EXPECT_FALSE(mfa::open_secret("v1:not*base64", key));
  // Rows written before sealing hold the plain secret.
  EXPECT_EQ(mfa::open_secret(secret, std::nullopt).value(), secret);
}

TEST(SealedSecret, KeySettingForms) {
  EXPECT_TRUE(mfa::parse_key(std::string(64, 'F')));                             // hex
  // 43 characters hold 32 bytes; the 40-character string in the list below holds 30 and is
  // refused.
  EXPECT_TRUE(mfa::parse_key("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8"));    // base64, no padding
  for (std::string_view bad : {"", "short", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd", std::string_view("g").data()})
    EXPECT_FALSE(mfa::parse_key(bad)) << bad;
  // 62 characters are 31 bytes as hex and 46 as base64, so neither reading gives 32.
  EXPECT_FALSE(mfa::parse_key(std::string(62, 'a')));
  for (const auto& none : {config::SecretSource{}, config::SecretSource::fixed("")}) {
    auto missing = mfa::storage_key(none);
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("MFA_ENCRYPTION_KEY is not set"), std::string::npos);
  }
  EXPECT_TRUE(mfa::storage_key(config::SecretSource::fixed(std::string(64, '0'))));
  EXPECT_FALSE(mfa::storage_key(config::SecretSource::fixed("short")));
}
