/*
 * Reads, writes and generates 128-bit identifiers, held as 16 bytes in the order of their text.
 * Parsing strips an outer wrapper first, so that one loop serves both the hyphenated and the plain
 * digit form.
 */
#include "common/uuid.hpp"

#include <openssl/rand.h>

#include <stdexcept>

namespace davrel {
namespace {
int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::optional<Uuid> Uuid::parse(std::string_view s) {
  // The lengths are 36 plus the 9-byte prefix or the two braces, so a wrapped text must be
  // hyphenated. The prefix matches in lower case only.
  if (s.size() == 45 && s.substr(0, 9) == "urn:uuid:") s.remove_prefix(9);
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);
  std::array<uint8_t, 16> b{};
  if (s.size() == 36) {
    if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return std::nullopt;
  } else if (s.size() != 32) {
    return std::nullopt;
  }
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    if (s.size() == 36 && (i == 8 || i == 13 || i == 18 || i == 23)) {
      ++i;
      continue;
    }
    // The digit groups (8, 4, 4, 4, 12) all have even length, so i + 1 stays inside the text and
    // no pair spans a hyphen position.
    int hi = hexval(s[i]), lo = hexval(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    b[n++] = static_cast<uint8_t>(hi * 16 + lo);
    i += 2;
  }
  return Uuid(b);
}

Uuid Uuid::random_v4() {
  std::array<uint8_t, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    // Without a working random source no identifier is safe to hand out.
    throw std::runtime_error("secure random source failed");
  }
  // Sets version 4 in the high half of byte 6 and the variant bits 10 at the top of byte 8: FF
  // becomes 4F and BF.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  return Uuid(b);
}

std::string Uuid::to_string() const {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[bytes_[i] >> 4]);
    out.push_back(hex[bytes_[i] & 0xF]);
  }
  return out;
}

bool Uuid::is_nil() const {
  for (auto c : bytes_)
    if (c) return false;
  return true;
}

}  // namespace davrel
