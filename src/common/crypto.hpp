#pragma once
// Small wrappers over OpenSSL's libcrypto: digests, HMAC, random bytes and
// base64url. Nothing here allocates more than its output.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace davrel::crypto {

using Sha256 = std::array<uint8_t, 32>;

Sha256 sha256(std::string_view data);
std::array<uint8_t, 20> sha1(std::string_view data);
Sha256 hmac_sha256(std::string_view key, std::string_view data);
std::array<uint8_t, 20> hmac_sha1(std::string_view key, std::string_view data);

// Lower-case hexadecimal, two digits per byte.
std::string hex(const uint8_t* data, size_t n);
template <size_t N>
std::string hex(const std::array<uint8_t, N>& a) {
  return hex(a.data(), N);
}

// Bytes from the cryptographically secure generator (OpenSSL's DRBG, seeded
// from the operating system). Throws only when the generator fails, which
// leaves nothing safe to do.
void random_bytes(uint8_t* out, size_t n);
std::string random_hex(size_t n_bytes);

// Constant-time comparison of equal-length texts (false on length mismatch).
bool constant_time_equal(std::string_view a, std::string_view b);

// base64 (RFC 4648 §4, "+/") or base64url (§5, "-_").
enum class Base64 { standard, url };

// Without padding unless `pad`.
std::string base64_encode(std::string_view data, Base64 alphabet, bool pad = false);
// Unpadded text only: refuses '=', characters outside the alphabet and
// impossible lengths. `strict` also refuses non-zero leftover bits, so that
// each value has exactly one text.
std::optional<std::string> base64_decode(std::string_view text, Base64 alphabet, bool strict = true);
bool is_base64_char(char c, Base64 alphabet);

// base64url without padding, strict (tokens).
inline std::string base64url_encode(std::string_view data) { return base64_encode(data, Base64::url); }
inline std::optional<std::string> base64url_decode(std::string_view text) { return base64_decode(text, Base64::url); }

}  // namespace davrel::crypto
