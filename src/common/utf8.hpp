#pragma once
// The one UTF-8 decoder: well-formed sequences as Unicode defines them (no
// overlong forms, no surrogates, nothing above U+10FFFF).
#include <cstddef>
#include <string>
#include <string_view>

namespace davrel::utf8 {

struct CodePoint {
  char32_t value;    // the code point; U+FFFD when `valid` is false
  std::size_t size;  // bytes taken: the whole sequence, or the maximal
                     // invalid subpart (at least 1) when it is broken
  bool valid;
};

// The code point that starts at `text[at]` (`at` < `text.size()`).
CodePoint next(std::string_view text, std::size_t at);

// Whether every byte of `text` belongs to a well-formed sequence.
bool is_valid(std::string_view text);

// `text` with each maximal invalid subpart replaced by one U+FFFD, as the
// WHATWG decoder and Unicode's recommended practice do.
std::string to_lossy(std::string_view text);

// Appends the encoding of `cp` (a scalar value) to `out`.
void append(std::string& out, char32_t cp);

inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace davrel::utf8
