#pragma once
// Access tokens (HS256 JSON Web Tokens), refresh tokens and token digests.
//
// The signing secret comes from the settings' secret source at every use,
// never cached, so a changed JWT_SECRET applies from the next use on. There
// is no built-in secret: with the variable unset or empty, signing and
// checking fail closed.
#include <optional>
#include <string>
#include <string_view>

#include <boost/describe.hpp>

#include "common/result.hpp"
#include "domains/ids.hpp"

namespace davrel::auth::jwt {

struct Claims {
  UserId sub;
  std::string username;
  std::string email;
  int64_t exp = 0;
};
BOOST_DESCRIBE_STRUCT(Claims, (), (sub, username, email, exp))

inline constexpr int64_t kAccessTokenSeconds = 900;
inline constexpr int64_t kLeewaySeconds = 60;

// The one opaque failure of signing and of checking.
struct TokenError {
  std::string reason;  // for tests and debugging; never shown to a client
};

// Keys of the token kinds. Access tokens use the secret itself; the pending
// second-factor token uses a key derived from it, so it can never pass as an
// access token, and an access token never passes as a pending token.
enum class Kind { access, mfa_pending };
std::string signing_key(std::string_view secret, Kind kind);

Result<std::string, TokenError> create_access_token(const UserId& user_id, std::string_view username,
                                                    std::string_view email, std::string_view secret,
                                                    Kind kind = Kind::access);
// `now_unix` is for tests; nullopt reads the clock.
Result<Claims, TokenError> verify_access_token(std::string_view token, std::string_view secret,
                                               Kind kind = Kind::access,
                                               std::optional<int64_t> now_unix = std::nullopt);

// Signs arbitrary claims with a raw key (tests forge tokens with it).
std::string sign_raw(std::string_view header_json, std::string_view payload_json, std::string_view key);

// SHA-256 of the text, 64 lower-case hexadecimal digits.
std::string hash_token(std::string_view token);
// 32 random bytes as 64 lower-case hexadecimal digits.
std::string generate_refresh_token();

}  // namespace davrel::auth::jwt

