#pragma once
// The TOTP second factor: secrets, otpauth key URIs and code checks
// (HMAC-SHA-1, 6 digits, 30-second steps, one step of skew either way), and
// the sealed form in which a secret is stored.
//
// Stored form (`users.mfa_secret`): "v1:" + base64(nonce ‖ ciphertext ‖ tag),
// AES-256-GCM over the base32 secret under MFA_ENCRYPTION_KEY. A value
// without the prefix is a plain base32 secret written before sealing existed.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "config/config.hpp"

namespace davrel::auth::mfa {

inline constexpr std::string_view kIssuer = "Davrel";
inline constexpr size_t kSecretBytes = 20;
inline constexpr size_t kMinSecretBytes = 16;
inline constexpr int64_t kStepSeconds = 30;

// RFC 4648 base32, upper case, no padding.
std::string base32_encode(std::string_view bytes);
// Accepts either letter case, no padding; nullopt for anything else.
std::optional<std::string> base32_decode(std::string_view text);

// Every byte other than ASCII letters, digits, "-", ".", "_" and "~" as
// "%XX" with upper-case hexadecimal digits.
std::string percent_encode(std::string_view text);

// otpauth://totp/{issuer}:{account}?secret={secret}&issuer={issuer}
std::string key_uri(std::string_view secret_base32, std::string_view account_name);

// The HOTP value of `key` at `counter`, as 6 decimal digits.
std::string hotp(std::string_view key, uint64_t counter);

struct TotpSecret {
  std::string secret;  // base32, 32 characters
  std::string uri;     // otpauth key URI
};

// A new 20-byte secret for `account_name` (the user's e-mail); an error text
// for an account name holding ":".
Result<TotpSecret, std::string> generate_totp_secret(std::string_view account_name);

// The step among T-1, T and T+1 whose code `code` is (constant-time
// compare; the latest, should two steps of the window share a code), or
// nullopt for a wrong code: a code is used once, so the caller records the
// step it was accepted for. An error text for a secret that is not base32
// or shorter than 16 bytes, or a clock before 1970. `now_unix` is for tests;
// nullopt reads the clock.
Result<std::optional<uint64_t>, std::string> matching_step(std::string_view secret_base32, std::string_view code,
                                                           std::optional<int64_t> now_unix = std::nullopt);

// ---- storage ----

using Key = std::array<uint8_t, 32>;

// MFA_ENCRYPTION_KEY (64 hexadecimal digits, or base64 of 32 bytes), read at
// every use; an error text saying what is wrong when it is unset or unusable.
Result<Key, std::string> storage_key(const config::SecretSource& key_text);
// Parses a key text as storage_key does.
Result<Key, std::string> parse_key(std::string_view text);

// The stored form of a base32 secret.
Result<std::string, std::string> seal_secret(std::string_view secret_base32, const Key& key);
// The base32 secret of a stored value; `key` is needed only for sealed
// values. Error texts never include the secret.
Result<std::string, std::string> open_secret(std::string_view stored, const std::optional<Key>& key);
// The base32 secret of a stored `mfa_secret`; the key is read only for a
// sealed value.
Result<std::string, std::string> open_stored_secret(std::string_view stored, const config::SecretSource& key_text);

}  // namespace davrel::auth::mfa
