/*
 * Issues and checks HS256 tokens and derives the digests under which other tokens are stored.
 * Signing runs from the claims through signing_key to sign_raw; checking rebuilds the same HMAC
 * over the received text and reads the payload only once that matches. Nothing is kept between
 * calls, so a token checks only with the secret and the kind it was signed with.
 */
#include "domains/accounts/jwt.hpp"

#include <chrono>

#include "common/crypto.hpp"
#include "config/config.hpp"
#include "json/json.hpp"

namespace davrel::auth::jwt {
namespace {

struct Header {
  std::string alg;
};
BOOST_DESCRIBE_STRUCT(Header, (), (alg))

// What the check reads of a payload: the claims plus `aud`, which no token
// of this system carries, so any audience is refused.
struct CheckedClaims {
  UserId sub;
  std::string username;
  std::string email;
  int64_t exp = 0;
  std::optional<boost::json::value> aud;
};
BOOST_DESCRIBE_STRUCT(CheckedClaims, (), (sub, username, email, exp, aud))

constexpr std::string_view kHeaderJson = R"({"typ":"JWT","alg":"HS256"})";
// The HMAC message that derives the pending-login key. Changing the text invalidates each pending
// token already issued.
constexpr std::string_view kMfaLabel = "davrel mfa-pending token key v1";

int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Points into the digest without copying, so the digest must outlive the view.
std::string_view as_view(const crypto::Sha256& d) {
  return {reinterpret_cast<const char*>(d.data()), d.size()};
}

}  // namespace

// For mfa_pending the key is the 32 raw bytes of an HMAC over kMfaLabel, keyed by the secret.
std::string signing_key(std::string_view secret, Kind kind) {
  if (kind == Kind::access) return std::string(secret);
  return std::string(as_view(crypto::hmac_sha256(secret, kMfaLabel)));
}

std::string sign_raw(std::string_view header_json, std::string_view payload_json, std::string_view key) {
  std::string out = crypto::base64url_encode(header_json);
  out += '.';
  out += crypto::base64url_encode(payload_json);
  // Taken before the second dot is added: the signature covers exactly "header.payload".
  auto tag = crypto::hmac_sha256(key, out);
  out += '.';
  out += crypto::base64url_encode(as_view(tag));
  return out;
}

Result<std::string, TokenError> create_access_token(const UserId& user_id, std::string_view username,
                                                    std::string_view email, std::string_view secret, Kind kind) {
  // HMAC accepts an empty key, and anyone could compute such a signature, so an empty secret is
  // refused here and in the check.
  if (secret.empty()) return unexpected(TokenError{"no signing secret"});
  Claims c{user_id, std::string(username), std::string(email), unix_now() + kAccessTokenSeconds};
  return sign_raw(kHeaderJson, json::encode(c), signing_key(secret, kind));
}

Result<Claims, TokenError> verify_access_token(std::string_view token, std::string_view secret, Kind kind,
                                               std::optional<int64_t> now_unix) {
  if (secret.empty()) return unexpected(TokenError{"no signing secret"});
  auto d1 = token.find('.');
  if (d1 == std::string_view::npos) return unexpected(TokenError{"not three parts"});
  auto d2 = token.find('.', d1 + 1);
  // Exactly two dots are required; a further one after the second is refused too.
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos)
    return unexpected(TokenError{"not three parts"});
  std::string_view h64 = token.substr(0, d1), p64 = token.substr(d1 + 1, d2 - d1 - 1), s64 = token.substr(d2 + 1);

  auto header_text = crypto::base64url_decode(h64);
  if (!header_text) return unexpected(TokenError{"header is not base64url"});
  auto header = json::decode<Header>(*header_text);
  if (!header) return unexpected(TokenError{"header: " + header.error().message});
  // The token does not get to choose its algorithm: a header naming "none" or another one stops
  // here.
  if (header->alg != "HS256") return unexpected(TokenError{"algorithm not allowed"});

  auto sig = crypto::base64url_decode(s64);
  if (!sig) return unexpected(TokenError{"signature is not base64url"});
  // Computed over the text as received, not over a re-encoding, so a change to either encoded part
  // breaks the match.
  auto expected = crypto::hmac_sha256(signing_key(secret, kind), token.substr(0, d2));
  if (!crypto::constant_time_equal(*sig, as_view(expected))) return unexpected(TokenError{"bad signature"});

  auto payload_text = crypto::base64url_decode(p64);
  if (!payload_text) return unexpected(TokenError{"payload is not base64url"});
  auto claims = json::decode<CheckedClaims>(*payload_text);
  if (!claims) return unexpected(TokenError{"claims: " + claims.error().message});
  // A token expiring at 1900 still passes at 1960, as 1900 is not below 1960 - 60, and fails at
  // 1961.
  if (claims->exp < now_unix.value_or(unix_now()) - kLeewaySeconds) return unexpected(TokenError{"expired"});
  // An explicit null counts as no audience.
  if (claims->aud && !claims->aud->is_null()) return unexpected(TokenError{"audience not allowed"});
  return Claims{claims->sub, std::move(claims->username), std::move(claims->email), claims->exp};
}

// Unsalted on purpose of look-up: the same token gives the same digest, so a presented token can
// be found by it.
std::string hash_token(std::string_view token) { return crypto::hex(crypto::sha256(token)); }

std::string generate_refresh_token() { return crypto::random_hex(32); }

}  // namespace davrel::auth::jwt
