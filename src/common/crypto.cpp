/*
 * Digests and HMACs go straight to libcrypto and come back as fixed-size arrays, while hex and
 * base64 are done here by hand. Random text is raw generator output passed through the hex
 * routine. The base64 encoder reads its digits from two tables and the decoder computes the
 * inverse with range checks, so both sides must agree on the order of the alphabet.
 */
#include "common/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace davrel::crypto {

Sha256 sha256(std::string_view data) {
  Sha256 out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

std::array<uint8_t, 20> sha1(std::string_view data) {
  std::array<uint8_t, 20> out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha1(), nullptr);
  return out;
}

Sha256 hmac_sha256(std::string_view key, std::string_view data) {
  Sha256 out{};
  unsigned int len = 0;
  // HMAC() with a null key pointer and zero length is an empty key.
  static const unsigned char empty = 0;
  HMAC(EVP_sha256(), key.empty() ? &empty : reinterpret_cast<const unsigned char*>(key.data()),
       static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(),
       &len);
  return out;
}

std::array<uint8_t, 20> hmac_sha1(std::string_view key, std::string_view data) {
  std::array<uint8_t, 20> out{};
  unsigned int len = 0;
  static const unsigned char empty = 0;
  HMAC(EVP_sha1(), key.empty() ? &empty : reinterpret_cast<const unsigned char*>(key.data()),
       static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(),
       &len);
  return out;
}

std::string hex(const uint8_t* data, size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.resize(n * 2);
  for (size_t i = 0; i < n; ++i) {
    // The high four bits come first, so 0x3F gives "3f".
    out[2 * i] = digits[data[i] >> 4];
    out[2 * i + 1] = digits[data[i] & 0xF];
  }
  return out;
}

void random_bytes(uint8_t* out, size_t n) {
  // Throwing keeps a caller from going on with a buffer that was not filled.
  if (RAND_bytes(out, static_cast<int>(n)) != 1) throw std::runtime_error("secure random source failed");
}

std::string random_hex(size_t n_bytes) {
  std::string raw(n_bytes, '\0');
  random_bytes(reinterpret_cast<uint8_t*>(raw.data()), n_bytes);
  return hex(reinterpret_cast<const uint8_t*>(raw.data()), n_bytes);
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // CRYPTO_memcmp reads a.size() bytes from both sides, so the lengths must already be equal here.
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

namespace {
constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Position of c in the chosen table, or -1. The two alphabets differ only at 62 and 63, so '+' is
// refused under url and '-' under standard.
int b64val(char c, Base64 alphabet) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (alphabet == Base64::url ? '-' : '+')) return 62;
  if (c == (alphabet == Base64::url ? '_' : '/')) return 63;
  return -1;
}
}  // namespace

bool is_base64_char(char c, Base64 alphabet) { return b64val(c, alphabet) >= 0; }

std::string base64_encode(std::string_view data, Base64 alphabet, bool pad) {
  const char* digits = alphabet == Base64::url ? kUrl : kStandard;
  std::string out;
  // Four digits for each started group of three bytes: 4 bytes reserve 6 / 3 * 4 = 8. Without
  // padding this is an upper bound.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  // The step through uint8_t stops sign extension: where char is signed, a byte of 0x80 or more
  // would otherwise set the high bits and spoil its neighbours in v.
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out.push_back(digits[(v >> 18) & 63]);
    out.push_back(digits[(v >> 12) & 63]);
    out.push_back(digits[(v >> 6) & 63]);
    out.push_back(digits[v & 63]);
  }
  size_t rest = data.size() - i;
  if (rest == 1) {
    // Eight bits need two digits, the second ending in four zero bits: "f" (0x66) gives 25 and 32,
    // "Zg".
    uint32_t v = byte(i) << 16;
    out.push_back(digits[(v >> 18) & 63]);
    out.push_back(digits[(v >> 12) & 63]);
    if (pad) out += "==";
  } else if (rest == 2) {
    // Sixteen bits need three digits, the last ending in two zero bits.
    uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8);
    out.push_back(digits[(v >> 18) & 63]);
    out.push_back(digits[(v >> 12) & 63]);
    out.push_back(digits[(v >> 6) & 63]);
    if (pad) out += '=';
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text, Base64 alphabet, bool strict) {
  // One digit left over carries 6 bits, too few for a byte, so no input encodes to such a length.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = b64val(c, alphabet);
    if (v < 0) return std::nullopt;
    // Only the low `bits` bits of acc are still pending, at most 12 after this step. Older ones
    // shift out of the unsigned value without harm.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // "Zh" would also decode to "f", but leaves 4 bits holding 1 instead of 0, so strict mode
  // refuses it.
  if (strict && bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace davrel::crypto
