#include "web/extract.hpp"

namespace davrel::web {
namespace {

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!is_token_char(c)) return false;
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// `name=value` with a token name and a token or quoted-string value.
bool is_parameter(std::string_view p) {
  size_t eq = p.find('=');
  if (eq == std::string_view::npos || !is_token(p.substr(0, eq))) return false;
  std::string_view v = p.substr(eq + 1);
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') return true;
  return is_token(v);
}

}  // namespace

bool is_json_content_type(const http::Headers& headers) {
  auto value = headers.get("content-type");
  if (!value) return false;
  if (!http::is_visible_ascii(*value)) return false;
  std::string_view rest = *value;
  size_t semi = rest.find(';');
  std::string_view essence = trim(rest.substr(0, semi));
  size_t slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view type = essence.substr(0, slash);
  std::string_view subtype = essence.substr(slash + 1);
  if (!is_token(type) || !is_token(subtype)) return false;
  while (semi != std::string_view::npos) {
    rest = rest.substr(semi + 1);
    semi = rest.find(';');
    std::string_view p = trim(rest.substr(0, semi));
    if (p.empty() && semi == std::string_view::npos) break;  // a trailing ";"
    if (!is_parameter(p)) return false;
  }
  if (!http::iequals(type, "application")) return false;
  if (http::iequals(subtype, "json")) return true;
  size_t plus = subtype.rfind('+');
  return plus != std::string_view::npos && plus > 0 && http::iequals(subtype.substr(plus + 1), "json");
}

}  // namespace davrel::web
