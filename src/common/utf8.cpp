/*
 * Decodes, checks, repairs and encodes UTF-8. Both is_valid and to_lossy step over ASCII bytes
 * themselves and leave the rest to next, advancing by the size it reports. That size is at least 1
 * even for broken input, so their loops always end.
 */
#include "common/utf8.hpp"

namespace davrel::utf8 {

CodePoint next(std::string_view text, std::size_t at) {
  const auto c = static_cast<unsigned char>(text[at]);
  if (c < 0x80) return {c, 1, true};
  std::size_t need;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;  // no overlong forms
    if (c == 0xED) hi = 0x9F;  // no UTF-16 surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;  // no overlong forms
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {U'\uFFFD', 1, false};
  }
  for (std::size_t i = 1; i <= need; ++i) {
    if (at + i >= text.size()) return {U'\uFFFD', i, false};
    const auto b = static_cast<unsigned char>(text[at + i]);
    // The reported size leaves out the offending byte, which is then decoded afresh as a possible
    // start: E2 82 41 yields one broken part of 2 bytes, then the letter A.
    if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) return {U'\uFFFD', i, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need + 1, true};
}

bool is_valid(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const CodePoint cp = next(text, i);
    if (!cp.valid) return false;
    i += cp.size;
  }
  return true;
}

std::string to_lossy(std::string_view text) {
  std::string out;
  std::size_t copied = 0;  // text[copied, i) is valid and not yet in `out`
  bool changed = false;
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const CodePoint cp = next(text, i);
    if (cp.valid) {
      i += cp.size;
      continue;
    }
    if (!changed) {
      out.reserve(text.size() + 8);
      changed = true;
    }
    // Valid text is copied in whole runs, only when a broken part interrupts it; the last run is
    // appended after the loop.
    out.append(text.substr(copied, i - copied));
    out += kReplacement;
    i += cp.size;
    copied = i;
  }
  if (!changed) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

// Splits the value into six-bit groups behind a lead byte that tells the length: U+20AC becomes E2
// 82 AC. Surrogates and values above U+10FFFF are not rejected here, so the caller must not pass
// them.
void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace davrel::utf8
