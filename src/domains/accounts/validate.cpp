/*
 * Checks e-mail addresses and usernames by scanning their characters once or twice, without
 * allocating. Addresses are judged byte by byte as ASCII, while usernames are decoded from UTF-8
 * and judged by code point, with ICU deciding beyond ASCII. Lengths are left to the caller, so an
 * empty username passes has_only_username_chars.
 */
#include "domains/accounts/validate.hpp"


#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace davrel::auth::validate {
namespace {

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool local_char(char c) {
  return ascii_letter(c) || ascii_digit(c) || c == '.' || c == '_' || c == '%' || c == '+' || c == '-';
}
bool domain_char(char c) { return ascii_letter(c) || ascii_digit(c) || c == '.' || c == '-'; }

}  // namespace

bool is_valid_email(std::string_view email) {
  auto at = email.find('@');
  if (at == 0 || at == std::string_view::npos) return false;
  std::string_view local = email.substr(0, at), domain = email.substr(at + 1);
  for (char c : local)
    if (!local_char(c)) return false;
  for (char c : domain)
    if (!domain_char(c)) return false;  // also refuses a second "@"
  // The top-level label is all letters, so only the last dot can start it.
  auto dot = domain.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string_view tld = domain.substr(dot + 1);
  if (tld.size() < 2) return false;
  for (char c : tld)
    if (!ascii_letter(c)) return false;
  return true;
}

bool is_username_char(char32_t c) {
  // ASCII is settled here, so "-" is refused without asking ICU.
  if (c < 0x80) return c == '_' || ascii_letter(static_cast<char>(c)) || ascii_digit(static_cast<char>(c));
  auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  auto type = u_charType(cp);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool has_only_username_chars(std::string_view username) {
  const auto* s = reinterpret_cast<const uint8_t*>(username.data());
  int32_t i = 0, n = static_cast<int32_t>(username.size());
  if (username.size() > static_cast<size_t>(INT32_MAX)) return false;
  while (i < n) {
    UChar32 c;
    // Advances i past one character and sets c negative on malformed UTF-8. Its int32_t index is
    // why longer text is refused above.
    U8_NEXT(s, i, n, c);
    if (c < 0 || !is_username_char(static_cast<char32_t>(c))) return false;
  }
  return true;
}

}  // namespace davrel::auth::validate
