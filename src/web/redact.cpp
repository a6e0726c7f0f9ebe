#include "web/redact.hpp"

namespace davrel::web {

namespace {

void append_escaped(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if (c > 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Compares a query key, form-decoded on the fly, with `name`: a client
// that writes "tok%65n" still names the token.
bool form_key_equals(std::string_view key, std::string_view name) {
  size_t j = 0;
  for (size_t i = 0; i < key.size(); ++i, ++j) {
    char c = key[i];
    if (c == '+') {
      c = ' ';
    } else if (c == '%' && i + 2 < key.size() && hex_value(key[i + 1]) >= 0 &&
               hex_value(key[i + 2]) >= 0) {
      c = static_cast<char>(hex_value(key[i + 1]) * 16 + hex_value(key[i + 2]));
      i += 2;
    }
    if (j >= name.size() || name[j] != c) return false;
  }
  return j == name.size();
}

bool is_secret_key(std::string_view key, std::span<const std::string> secrets) {
  for (const auto& s : secrets)
    if (form_key_equals(key, s)) return true;
  return false;
}

}  // namespace

std::string loggable_text(std::string_view text) {
  std::string out;
  append_escaped(out, text);
  return out;
}

std::string loggable_target(std::string_view target, std::span<const std::pair<size_t, size_t>> path_secrets,
                            std::span<const std::string> query_secrets) {
  std::string out;
  out.reserve(target.size() + 8);
  const size_t q = target.find('?');
  const std::string_view path = target.substr(0, q);
  size_t at = 0;
  for (auto [offset, length] : path_secrets) {
    if (offset < at || offset + length > path.size()) continue;
    append_escaped(out, path.substr(at, offset - at));
    out += kRedacted;
    at = offset + length;
  }
  append_escaped(out, path.substr(at));
  if (q == std::string_view::npos) return out;
  out += '?';
  std::string_view query = target.substr(q + 1);
  while (true) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const size_t eq = pair.find('=');
    if (eq != std::string_view::npos && is_secret_key(pair.substr(0, eq), query_secrets)) {
      append_escaped(out, pair.substr(0, eq + 1));
      out += kRedacted;
    } else {
      append_escaped(out, pair);
    }
    if (amp == std::string_view::npos) break;
    out += '&';
    query = query.substr(amp + 1);
  }
  return out;
}

}  // namespace davrel::web
