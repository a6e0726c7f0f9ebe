#include "common/media_type.hpp"

#include "common/http_token.hpp"

namespace davrel {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

struct Cursor {
  std::string_view s;
  size_t i = 0;
  bool done() const { return i >= s.size(); }
  char peek() const { return s[i]; }
  void skip_ows() {
    while (!done() && (s[i] == ' ' || s[i] == '\t')) ++i;
  }
  std::string_view token() {
    size_t start = i;
    while (!done() && http_token::is_tchar(s[i])) ++i;
    return s.substr(start, i - start);
  }
};

}  // namespace

std::string MediaType::text() const {
  std::string out = essence();
  for (const auto& [name, value] : params) {
    out += "; ";
    out += name;
    out += '=';
    out += value;
  }
  return out;
}

Result<MediaType, std::string> parse_media_type(std::string_view text) {
  Cursor c{text};
  c.skip_ows();
  MediaType mt;
  auto type = c.token();
  if (type.empty()) return unexpected(std::string("missing type"));
  if (c.done() || c.peek() != '/') return unexpected(std::string("missing a slash between type and subtype"));
  ++c.i;
  auto subtype = c.token();
  if (subtype.empty()) return unexpected(std::string("missing subtype"));
  mt.type = lower(type);
  mt.subtype = lower(subtype);
  for (;;) {
    c.skip_ows();
    if (c.done()) break;
    if (c.peek() != ';') return unexpected(std::string("unexpected character after the subtype"));
    ++c.i;
    c.skip_ows();
    if (c.done()) break;  // a trailing ";" is tolerated
    auto name = c.token();
    if (name.empty()) return unexpected(std::string("invalid parameter name"));
    if (c.done() || c.peek() != '=') return unexpected(std::string("parameter without a value"));
    ++c.i;
    std::string value;
    if (!c.done() && c.peek() == '"') {
      size_t start = c.i++;
      bool closed = false;
      while (!c.done()) {
        char ch = c.peek();
        if (ch == '"') {
          ++c.i;
          closed = true;
          break;
        }
        if (ch == '\\') {
          ++c.i;
          if (c.done()) break;
          ch = c.peek();
        }
        auto u = static_cast<unsigned char>(ch);
        if ((u < 0x20 && ch != '\t') || u == 0x7f) return unexpected(std::string("control character in a parameter"));
        ++c.i;
      }
      if (!closed) return unexpected(std::string("unterminated quoted parameter value"));
      value = std::string(text.substr(start, c.i - start));
    } else {
      value = std::string(c.token());
      if (value.empty()) return unexpected(std::string("invalid parameter value"));
    }
    mt.params.emplace_back(lower(name), std::move(value));
  }
  return mt;
}

}  // namespace davrel
