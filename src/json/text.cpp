// Text helpers: JSON string and number output, UTF-8 checks, percent
// decoding and the scalar parsers of queries and path segments.
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <cmath>
#include <limits>

#include <boost/json/serialize.hpp>

#include "common/utf8.hpp"
#include "json/json.hpp"
#include "json/reader.hpp"

namespace davrel::json {
namespace detail {

thread_local std::size_t* t_string_bytes = nullptr;

namespace {
// The bytes an ASCII byte takes written inside a JSON string: 1 as it is,
// 2 for the short escapes (\" \\ \b \f \n \r \t), 6 for \u00XX; 0 for the
// bytes of multi-byte UTF-8 sequences, which are checked on their own.
constexpr std::array<unsigned char, 256> kWritten = [] {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 0x80; ++c) t[c] = c < 0x20 ? 6 : 1;
  for (unsigned char c : {'"', '\\', '\b', '\f', '\n', '\r', '\t'}) t[c] = 2;
  return t;
}();

// Whether the eight bytes at `p` are all written as they are: ASCII, none
// below 0x20, no '"' and no '\\' (a byte test on a whole word: x - n has its
// top bit set, where x had not, in some byte exactly when a byte of x is
// below n, for bytes below 0x80).
inline bool plain8(const unsigned char* p) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL, high = 0x8080808080808080ULL;
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  const auto below = [](std::uint64_t x, std::uint64_t n) { return (x - ones * n) & ~x & high; };
  return (w & high) == 0 && below(w, 0x20) == 0 && below(w ^ (ones * '"'), 1) == 0 &&
         below(w ^ (ones * '\\'), 1) == 0;
}

// What write_string would append for `s`, byte for byte.
std::size_t string_size(std::string_view s) {
  std::size_t n = 2;
  const auto* const begin = reinterpret_cast<const unsigned char*>(s.data());
  auto p = begin;
  const auto end = p + s.size();
  while (p < end) {
    // Eight ASCII bytes at a time: text is mostly that.
    if (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      if ((w & 0x8080808080808080ULL) == 0) {
        n += kWritten[p[0]] + kWritten[p[1]] + kWritten[p[2]] + kWritten[p[3]] + kWritten[p[4]] + kWritten[p[5]] +
             kWritten[p[6]] + kWritten[p[7]];
        p += 8;
        continue;
      }
    }
    if (const auto k = kWritten[*p]; k != 0) {
      n += k;
      ++p;
      continue;
    }
    const utf8::CodePoint cp = utf8::next(s, static_cast<size_t>(p - begin));
    n += cp.valid ? cp.size : utf8::kReplacement.size();
    p += cp.size;
  }
  return n;
}
}  // namespace

void write_string(std::string& out, std::string_view s) {
  if (t_string_bytes != nullptr) {
    *t_string_bytes += string_size(s);
    return;
  }
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  const auto* const begin = reinterpret_cast<const unsigned char*>(s.data());
  auto p = begin;
  auto end = p + s.size();
  const unsigned char* seg = p;
  while (p < end) {
    if (end - p >= 8 && plain8(p)) {
      p += 8;
      continue;
    }
    const unsigned char c = *p;
    const auto k = kWritten[c];
    if (k == 1) {
      ++p;
      continue;
    }
    if (k == 0) {
      const utf8::CodePoint cp = utf8::next(s, static_cast<size_t>(p - begin));
      if (cp.valid) {
        p += cp.size;
        continue;
      }
      out.append(reinterpret_cast<const char*>(seg), p - seg);
      out += utf8::kReplacement;
      p += cp.size;
      seg = p;
      continue;
    }
    out.append(reinterpret_cast<const char*>(seg), p - seg);
    if (k == 6) {
      // A run of bytes written as \u00XX (text that is mostly such bytes is
      // six times longer written): sized once, then filled in place.
      auto q = p;
      while (q < end && kWritten[*q] == 6) ++q;
      const auto at = out.size();
      out.resize(at + 6 * static_cast<std::size_t>(q - p));
      char* w = out.data() + at;
      for (; p < q; ++p, w += 6) {
        w[0] = '\\';
        w[1] = 'u';
        w[2] = '0';
        w[3] = '0';
        w[4] = hex[*p >> 4];
        w[5] = hex[*p & 0xF];
      }
      seg = p;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += "\\t"; break;
    }
    ++p;
    seg = p;
  }
  out.append(reinterpret_cast<const char*>(seg), p - seg);
  out += '"';
}

namespace {

// to_chars gives the shortest round-trip digits; the exponent is tidied
// ("1e+20" → "1e20", "1e-07" → "1e-7") and integral values keep a ".0" so
// they still read as floating-point numbers.
void tidy_number(std::string& out, const char* b, const char* e) {
  std::string_view t(b, e - b);
  size_t epos = t.find('e');
  if (epos == std::string_view::npos) {
    out.append(t);
    if (t.find('.') == std::string_view::npos) out += ".0";
    return;
  }
  out.append(t.substr(0, epos + 1));
  size_t i = epos + 1;
  if (t[i] == '+') {
    ++i;
  } else if (t[i] == '-') {
    out += '-';
    ++i;
  }
  while (i + 1 < t.size() && t[i] == '0') ++i;
  out.append(t.substr(i));
}

}  // namespace

void write_double(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  tidy_number(out, buf, r.ptr);
}

void write_float(std::string& out, float v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  tidy_number(out, buf, r.ptr);
}

void write_int(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void write_uint(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

namespace {
void write_value_at(std::string& out, const boost::json::value& v, int depth) {
  // Trees deeper than any parsed input go to Boost's own (iterative)
  // serializer, so a hand-built tree cannot exhaust the stack.
  if (depth > 2 * kMaxDepth) {
    out += boost::json::serialize(v);
    return;
  }
  switch (v.kind()) {
    case boost::json::kind::null: out += "null"; break;
    case boost::json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    case boost::json::kind::int64: write_int(out, v.get_int64()); break;
    case boost::json::kind::uint64: write_uint(out, v.get_uint64()); break;
    case boost::json::kind::double_: write_double(out, v.get_double()); break;
    case boost::json::kind::string: write_string(out, v.get_string()); break;
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out += ',';
        first = false;
        write_value_at(out, e, depth + 1);
      }
      out += ']';
      break;
    }
    case boost::json::kind::object: {
      out += '{';
      bool first = true;
      for (const auto& kv : v.get_object()) {
        if (!first) out += ',';
        first = false;
        write_string(out, kv.key());
        out += ':';
        write_value_at(out, kv.value(), depth + 1);
      }
      out += '}';
      break;
    }
  }
}
}  // namespace

void write_value(std::string& out, const boost::json::value& v) { write_value_at(out, v, 0); }

// from_chars reports both overflow and underflow as out of range; tell them
// apart by the decimal exponent. Infinity means overflow.
double out_of_range_double(std::string_view text) {
  bool neg = !text.empty() && text[0] == '-';
  long exp10 = 0;
  size_t i = neg ? 1 : 0;
  // Position of the first non-zero digit relative to the decimal point.
  long int_digits = 0;
  bool seen_nonzero = false, after_point = false;
  long lead_frac_zeros = 0;
  for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
    char c = text[i];
    if (c == '.') {
      after_point = true;
      continue;
    }
    if (!after_point) {
      if (seen_nonzero || c != '0') {
        seen_nonzero = true;
        ++int_digits;
      }
    } else if (!seen_nonzero) {
      if (c == '0')
        ++lead_frac_zeros;
      else
        seen_nonzero = true;
    }
  }
  if (i < text.size()) {
    std::string_view e = text.substr(i + 1);
    bool eneg = !e.empty() && e[0] == '-';
    if (!e.empty() && (e[0] == '-' || e[0] == '+')) e.remove_prefix(1);
    for (char c : e) {
      exp10 = exp10 * 10 + (c - '0');
      if (exp10 > 100000) break;
    }
    if (eneg) exp10 = -exp10;
  }
  long magnitude = (int_digits > 0 ? int_digits : -lead_frac_zeros) + exp10;
  if (magnitude > 0) return neg ? -HUGE_VAL : HUGE_VAL;
  return neg ? -0.0 : 0.0;
}

bool parse_unsigned_magnitude(std::string_view digits, uint64_t& out, bool& overflow) {
  out = 0;
  overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    unsigned d = static_cast<unsigned>(c - '0');
    if (!overflow && out > (UINT64_MAX - d) / 10)
      overflow = true;
    else if (!overflow)
      out = out * 10 + d;
  }
  return true;
}

bool parse_signed(std::string_view s, int64_t min, int64_t max, int64_t& out, std::string& error) {
  if (s.empty()) {
    error = "cannot parse integer from empty string";
    return false;
  }
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
    if (s.empty()) {
      error = "invalid digit found in string";
      return false;
    }
  }
  uint64_t mag;
  bool overflow;
  if (!parse_unsigned_magnitude(s, mag, overflow)) {
    error = "invalid digit found in string";
    return false;
  }
  if (neg) {
    if (overflow || mag > static_cast<uint64_t>(-(min + 1)) + 1) {
      error = "number too small to fit in target type";
      return false;
    }
    out = mag == 0 ? 0 : static_cast<int64_t>(0 - mag);
  } else {
    if (overflow || mag > static_cast<uint64_t>(max)) {
      error = "number too large to fit in target type";
      return false;
    }
    out = static_cast<int64_t>(mag);
  }
  return true;
}

bool parse_unsigned(std::string_view s, uint64_t max, uint64_t& out, std::string& error) {
  if (s.empty()) {
    error = "cannot parse integer from empty string";
    return false;
  }
  if (s[0] == '+') {
    s.remove_prefix(1);
    if (s.empty()) {
      error = "invalid digit found in string";
      return false;
    }
  }
  bool overflow;
  if (!parse_unsigned_magnitude(s, out, overflow)) {
    error = "invalid digit found in string";
    return false;
  }
  if (overflow || out > max) {
    error = "number too large to fit in target type";
    return false;
  }
  return true;
}

bool parse_double(std::string_view s, double& out, std::string& error) {
  if (s.empty()) {
    error = "cannot parse float from empty string";
    return false;
  }
  std::string_view body = s;
  if (body[0] == '+') body.remove_prefix(1);
  // from_chars would also take "nan(...)"; only plain words and decimals pass.
  if (body.empty() || body.find('(') != std::string_view::npos) {
    error = "invalid float literal";
    return false;
  }
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), out);
  if (ptr != body.data() + body.size() || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    error = "invalid float literal";
    return false;
  }
  if (ec == std::errc::result_out_of_range) out = out_of_range_double(body);
  return true;
}

bool parse_bool(std::string_view s, bool& out, std::string& error) {
  if (s == "true") {
    out = true;
    return true;
  }
  if (s == "false") {
    out = false;
    return true;
  }
  error = "provided string was not `true` or `false`";
  return false;
}

std::string_view short_type_name(std::string_view pretty) {
  // "... [T = ns::Name]" (clang) or "... [with T = ns::Name; ...]" (gcc).
  size_t at = pretty.find("T = ");
  if (at == std::string_view::npos) return pretty;
  std::string_view t = pretty.substr(at + 4);
  int nest = 0;
  size_t end = 0, last_scope = 0;
  for (; end < t.size(); ++end) {
    char c = t[end];
    if (c == '<') ++nest;
    else if (c == '>') --nest;
    else if (nest == 0 && (c == ']' || c == ';')) break;
    else if (nest == 0 && c == ':' && end + 1 < t.size() && t[end + 1] == ':') last_scope = end + 2;
  }
  return t.substr(last_scope, end - last_scope);
}

namespace {
std::string percent_bytes(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%' && i + 2 < s.size()) {
      int h, l;
      auto hv = [](char x) {
        if (x >= '0' && x <= '9') return x - '0';
        if (x >= 'a' && x <= 'f') return x - 'a' + 10;
        if (x >= 'A' && x <= 'F') return x - 'A' + 10;
        return -1;
      };
      h = hv(s[i + 1]);
      l = hv(s[i + 2]);
      if (h >= 0 && l >= 0) {
        out += static_cast<char>(h * 16 + l);
        i += 2;
        continue;
      }
    }
    out += (plus_is_space && c == '+') ? ' ' : c;
  }
  return out;
}
}  // namespace

}  // namespace detail

void write_string(std::string& out, std::string_view s) { detail::write_string(out, s); }

std::string percent_decode(std::string_view text) {
  return utf8::to_lossy(detail::percent_bytes(text, false));
}

Result<std::string, std::string> percent_decode_utf8(std::string_view text) {
  std::string s = detail::percent_bytes(text, false);
  if (!utf8::is_valid(s)) return unexpected(std::string("invalid UTF-8 in percent-encoded text"));
  return s;
}

std::string form_decode(std::string_view text) {
  return utf8::to_lossy(detail::percent_bytes(text, true));
}

}  // namespace davrel::json
