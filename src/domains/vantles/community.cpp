#include "domains/vantles/community.hpp"

#include <cstdint>

namespace davrel::vantles::community {

namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the sequence of `len` bytes at `p`; U+FFFF (not white space) when
// it is not a well-formed sequence.
char32_t decode(const unsigned char* p, size_t len) {
  if (len == 1) return p[0] < 0x80 ? p[0] : 0xFFFF;
  char32_t c = p[0] & (0x7F >> len);
  for (size_t i = 1; i < len; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0xFFFF;
    c = (c << 6) | (p[i] & 0x3F);
  }
  return c;
}

size_t lead_length(unsigned char b) {
  if (b < 0x80) return 1;
  if ((b & 0xE0) == 0xC0) return 2;
  if ((b & 0xF0) == 0xE0) return 3;
  if ((b & 0xF8) == 0xF0) return 4;
  return 1;
}

bool slug_edge(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  size_t begin = 0, end = text.size();
  while (begin < end) {
    size_t len = lead_length(s[begin]);
    if (begin + len > end || !is_white_space(decode(s + begin, len))) break;
    begin += len;
  }
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && (s[start] & 0xC0) == 0x80 && end - start < 4) --start;
    size_t len = end - start;
    if (lead_length(s[start]) != len || !is_white_space(decode(s + start, len))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

Result<void, std::string> validate_name(std::string_view name) {
  auto trimmed = trim_unicode_space(name);
  if (trimmed.empty() || trimmed.size() > kMaxNameLength || name.size() > kMaxNameLength)
    return unexpected(std::string(kNameRule));
  return {};
}

Result<void, std::string> validate_slug(std::string_view slug) {
  if (slug.size() < 3 || slug.size() > kMaxSlugLength) return unexpected(std::string(kSlugLengthRule));
  bool pattern = slug_edge(slug.front()) && slug_edge(slug.back());
  for (char c : slug) pattern = pattern && (slug_edge(c) || c == '-');
  if (!pattern) return unexpected(std::string(kSlugPatternRule));
  if (slug.find("--") != std::string_view::npos) return unexpected(std::string(kSlugHyphensRule));
  return {};
}

}  // namespace davrel::vantles::community
