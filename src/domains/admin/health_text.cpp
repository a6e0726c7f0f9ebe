/*
 * Copies an error message word by word, keeping its white space, and blanks the words that look
 * like connection URLs or password settings. The search runs on a lower-cased copy, the output is
 * taken from the original.
 */
#include "domains/admin/health_text.hpp"

#include <algorithm>
#include <cctype>

namespace davrel::admin {

namespace {

constexpr std::string_view kRedacted = "[redacted]";

// The cast matters: isspace is undefined for a negative char, which UTF-8 bytes can be.
bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Lower-case ASCII copy, for keyword search only.
std::string lowered(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

std::string database_error_text(std::string_view cause) {
  std::string out;
  out.reserve(cause.size());
  // Same length as cause, so one offset fits both.
  const std::string low = lowered(cause);
  size_t i = 0;
  while (i < cause.size()) {
    // A word: a run of characters between white space.
    if (is_space(cause[i])) {
      out += cause[i++];
      continue;
    }
    size_t end = i;
    while (end < cause.size() && !is_space(cause[end])) ++end;
    std::string_view word = cause.substr(i, end - i);
    std::string_view low_word(low.data() + i, end - i);
    if (low_word.find("://") != std::string_view::npos) {
      out += kRedacted;  // a URL may hold user:password@
    } else if (size_t at = low_word.find("password="); at != std::string_view::npos) {
      // 9 is the length of "password=": "Password=abc" becomes "Password=[redacted]".
      out += word.substr(0, at + 9);
      out += kRedacted;
    } else {
      out += word;
    }
    i = end;
  }
  return "error: " + out;
}

}  // namespace davrel::admin
