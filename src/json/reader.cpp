#include "json/reader.hpp"

#include <array>
#include <charconv>
#include <cmath>

#include "common/utf8.hpp"
#include "json/json.hpp"

namespace davrel::json::detail {
namespace {

inline bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Bytes that a string may hold without a closer look: printable ASCII
// other than the quote and the backslash.
constexpr auto kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Defined in text.cpp: a double that from_chars reported out of range.
double out_of_range_double(std::string_view text);

Reader::Reader(std::string_view text)
    : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

char Reader::peek() {
  while (p_ < end_ && is_ws(*p_)) ++p_;
  return p_ < end_ ? *p_ : '\0';
}

bool Reader::fail_syntax(std::string_view message) {
  if (failed_) return false;
  failed_ = true;
  syntax_ = true;
  message_.assign(message);
  error_path_ = path_;
  // Position: the bytes consumed so far, as line and column.
  error_pos_ = p_;
  return false;
}

bool Reader::fail_data(std::string message) {
  if (failed_) return false;
  failed_ = true;
  syntax_ = false;
  message_ = std::move(message);
  error_path_ = path_;
  error_pos_ = p_;
  return false;
}

bool Reader::fail_invalid_value(std::string_view what, std::string_view expected) {
  std::string m = "invalid value: ";
  m += what;
  m += ", expected ";
  m += expected;
  return fail_data(std::move(m));
}

bool Reader::fail_invalid_type(std::string_view expected) {
  std::string what;
  char c = peek();
  switch (c) {
    case 'n':
      if (!read_null()) return false;
      what = "null";
      break;
    case 't':
    case 'f': {
      bool b;
      if (!read_bool(b)) return false;
      what = b ? "boolean `true`" : "boolean `false`";
      break;
    }
    case '"': {
      std::string_view s;
      if (!read_string_view(s)) return false;
      what = "string ";
      // Echo a bounded prefix only; cut on a character boundary.
      size_t n = std::min<size_t>(s.size(), 64);
      while (n < s.size() && n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
      write_string(what, s.substr(0, n));
      if (n < s.size()) what.insert(what.size() - 1, "...");
      break;
    }
    case '{':
      what = "map";
      break;
    case '[':
      what = "sequence";
      break;
    default:
      if (c == '-' || is_digit(c)) {
        Number n;
        if (!number_impl(&n)) return false;
        switch (n.kind) {
          case Number::Kind::u64: what = "integer `" + std::to_string(n.u) + "`"; break;
          case Number::Kind::i64: what = "integer `" + std::to_string(n.i) + "`"; break;
          case Number::Kind::f64:
            what = "floating point `";
            write_double(what, n.d);
            what += '`';
            break;
        }
        break;
      }
      return fail_syntax(p_ == end_ ? "EOF while parsing a value" : "expected value");
  }
  return fail_data("invalid type: " + what + ", expected " + std::string(expected));
}

DecodeError Reader::take_error() {
  std::string msg;
  bool first = true;
  for (const PathSeg& s : error_path_) {
    if (s.is_index) {
      msg += '[';
      msg += std::to_string(s.index);
      msg += ']';
    } else {
      if (!first) msg += '.';
      msg += s.name;
    }
    first = false;
  }
  if (!msg.empty()) msg += ": ";
  msg += message_;
  size_t line = 1;
  const char* line_start = begin_;
  for (const char* q = begin_; q < error_pos_; ++q)
    if (*q == '\n') {
      ++line;
      line_start = q + 1;
    }
  msg += " at line " + std::to_string(line) + " column " + std::to_string(error_pos_ - line_start);
  return DecodeError{syntax_ ? DecodeError::Kind::syntax : DecodeError::Kind::data, std::move(msg)};
}

bool Reader::enter() {
  if (++depth_ > kMaxDepth) return fail_syntax("recursion limit exceeded");
  return true;
}

bool Reader::literal(std::string_view word) {
  for (char w : word) {
    if (p_ == end_) return fail_syntax("EOF while parsing a value");
    if (*p_ != w) return fail_syntax("expected value");
    ++p_;
  }
  return true;
}

bool Reader::read_null() {
  peek();
  return literal("null");
}

bool Reader::read_bool(bool& out) {
  if (peek() == 't') {
    out = true;
    return literal("true");
  }
  out = false;
  return literal("false");
}

bool Reader::read_number(Number& out) {
  peek();
  return number_impl(&out);
}

bool Reader::number_impl(Number* out) {
  const char* s = p_;
  bool neg = false;
  if (p_ < end_ && *p_ == '-') {
    neg = true;
    ++p_;
  }
  if (p_ == end_) return fail_syntax("EOF while parsing a value");
  if (*p_ == '0') {
    ++p_;
    if (p_ < end_ && is_digit(*p_)) return fail_syntax("invalid number");
  } else if (is_digit(*p_)) {
    while (p_ < end_ && is_digit(*p_)) ++p_;
  } else {
    return fail_syntax("invalid number");
  }
  const char* int_end = p_;
  bool is_float = false;
  if (p_ < end_ && *p_ == '.') {
    ++p_;
    is_float = true;
    if (p_ == end_) return fail_syntax("EOF while parsing a value");
    if (!is_digit(*p_)) return fail_syntax("invalid number");
    while (p_ < end_ && is_digit(*p_)) ++p_;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    is_float = true;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_) return fail_syntax("EOF while parsing a value");
    if (!is_digit(*p_)) return fail_syntax("invalid number");
    while (p_ < end_ && is_digit(*p_)) ++p_;
  }
  if (!is_float) {
    uint64_t mag = 0;
    bool overflow = false;
    for (const char* q = s + (neg ? 1 : 0); q < int_end; ++q) {
      unsigned d = static_cast<unsigned>(*q - '0');
      if (mag > (UINT64_MAX - d) / 10) {
        overflow = true;
        break;
      }
      mag = mag * 10 + d;
    }
    if (!overflow && !neg) {
      out->kind = Number::Kind::u64;
      out->u = mag;
      return true;
    }
    if (!overflow && neg && mag <= (uint64_t{1} << 63)) {
      if (mag == 0) {
        out->kind = Number::Kind::u64;
        out->u = 0;
      } else {
        out->kind = Number::Kind::i64;
        out->i = static_cast<int64_t>(0 - mag);
      }
      return true;
    }
    // Integers beyond 64 bits are read as floating-point numbers.
  }
  double d = 0;
  auto [ptr, ec] = std::from_chars(s, p_, d);
  if (ec == std::errc::result_out_of_range) {
    d = out_of_range_double(std::string_view(s, p_ - s));
    if (std::isinf(d)) return fail_syntax("number out of range");
  } else if (ec != std::errc() || ptr != p_) {
    return fail_syntax("invalid number");
  }
  out->kind = Number::Kind::f64;
  out->d = d;
  return true;
}

bool Reader::read_string(std::string& out) {
  peek();
  return string_impl(&out, nullptr);
}

bool Reader::read_string_view(std::string_view& out) {
  peek();
  return string_impl(nullptr, &out);
}

// Decodes the string at p_ (which is '"'). With `out`, the text goes there;
// with `view`, a view is given (into the input, or into scratch_ when the
// string has escapes); with neither, the string is only checked.
bool Reader::string_impl(std::string* out, std::string_view* view) {
  ++p_;
  const char* start = p_;
  const char* seg = p_;
  const char* q = p_;
  std::string* dst = out;
  if (dst) dst->clear();
  for (;;) {
    while (q < end_ && kPlain[static_cast<unsigned char>(*q)]) ++q;
    if (q == end_) {
      p_ = q;
      return fail_syntax("EOF while parsing a string");
    }
    unsigned char c = static_cast<unsigned char>(*q);
    if (c == '"') {
      if (dst) dst->append(seg, q);
      if (view) *view = dst ? std::string_view(*dst) : std::string_view(start, q - start);
      p_ = q + 1;
      return true;
    }
    if (c == '\\') {
      if (view && !dst) {
        dst = &scratch_;
        scratch_.assign(start, q);
      } else if (dst) {
        dst->append(seg, q);
      }
      ++q;
      if (q == end_) {
        p_ = q;
        return fail_syntax("EOF while parsing a string");
      }
      if (!escape(q, dst)) return false;
      seg = q;
      continue;
    }
    if (c < 0x20) {
      p_ = q;
      return fail_syntax("control character (\\u0000-\\u001F) found while parsing a string");
    }
    const utf8::CodePoint cp = utf8::next(std::string_view(q, end_ - q), 0);
    if (!cp.valid) {
      p_ = q;
      return fail_syntax("invalid unicode code point");
    }
    q += cp.size;
  }
}

// The escape after a backslash, `q` at its letter; decoded into `dst` when
// there is one. On success `q` is past the escape.
bool Reader::escape(const char*& q, std::string* dst) {
  char e = *q++;
  switch (e) {
    case '"': if (dst) *dst += '"'; break;
    case '\\': if (dst) *dst += '\\'; break;
    case '/': if (dst) *dst += '/'; break;
    case 'b': if (dst) *dst += '\b'; break;
    case 'f': if (dst) *dst += '\f'; break;
    case 'n': if (dst) *dst += '\n'; break;
    case 'r': if (dst) *dst += '\r'; break;
    case 't': if (dst) *dst += '\t'; break;
    case 'u': return unicode_escape(q, dst);
    default:
      p_ = q - 1;
      return fail_syntax("invalid escape");
  }
  return true;
}

// Four hex digits at `q`.
bool Reader::hex4(const char*& q, uint32_t& v) {
  if (end_ - q < 4) {
    p_ = end_;
    return fail_syntax("EOF while parsing a string");
  }
  v = 0;
  for (int i = 0; i < 4; ++i) {
    int h = hexval(q[i]);
    if (h < 0) {
      p_ = q + i;
      return fail_syntax("invalid escape");
    }
    v = v * 16 + static_cast<uint32_t>(h);
  }
  q += 4;
  return true;
}

// A \u escape, `q` past the 'u': one code unit, or a surrogate pair.
bool Reader::unicode_escape(const char*& q, std::string* dst) {
  uint32_t cp;
  if (!hex4(q, cp)) return false;
  if (cp >= 0xDC00 && cp <= 0xDFFF) {
    p_ = q;
    return fail_syntax("lone trailing surrogate in hex escape");
  }
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    if (end_ - q < 2 || q[0] != '\\' || q[1] != 'u') {
      p_ = q;
      return fail_syntax("lone leading surrogate in hex escape");
    }
    q += 2;
    uint32_t lo;
    if (!hex4(q, lo)) return false;
    if (lo < 0xDC00 || lo > 0xDFFF) {
      p_ = q;
      return fail_syntax("lone leading surrogate in hex escape");
    }
    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
  }
  if (dst) utf8::append(*dst, cp);
  return true;
}

bool Reader::begin_object() {
  peek();
  ++p_;  // '{'
  return enter();
}

bool Reader::begin_array() {
  peek();
  ++p_;  // '['
  return enter();
}

bool Reader::key_colon(std::string_view* key) {
  char c = peek();
  if (c != '"') return fail_syntax(p_ == end_ ? "EOF while parsing an object" : "key must be a string");
  if (!(key ? string_impl(nullptr, key) : string_impl(nullptr, nullptr))) return false;
  c = peek();
  if (c != ':') return fail_syntax(p_ == end_ ? "EOF while parsing an object" : "expected `:`");
  ++p_;
  return true;
}

bool Reader::next_member(bool& first, std::string_view& key, bool& done) {
  char c = peek();
  if (c == '}') {
    ++p_;
    --depth_;
    done = true;
    return true;
  }
  if (first) {
    first = false;
  } else {
    if (c != ',') return fail_syntax(p_ == end_ ? "EOF while parsing an object" : "expected `,` or `}`");
    ++p_;
    if (peek() == '}') return fail_syntax("trailing comma");
  }
  done = false;
  return key_colon(&key);
}

bool Reader::next_element(bool& first, bool& done) {
  char c = peek();
  if (c == ']') {
    ++p_;
    --depth_;
    done = true;
    return true;
  }
  if (first) {
    first = false;
  } else {
    if (c != ',') return fail_syntax(p_ == end_ ? "EOF while parsing a list" : "expected `,` or `]`");
    ++p_;
    if (peek() == ']') return fail_syntax("trailing comma");
  }
  done = false;
  return true;
}

// Iterative, so hostile nesting costs no stack; the depth bound still holds.
bool Reader::skip_value() {
  std::array<bool, kMaxDepth + 2> is_object{};
  const int base = depth_;
  for (;;) {
    // One value.
    char c = peek();
    switch (c) {
      case '{':
        if (!begin_object()) return false;
        is_object[depth_ - base] = true;
        if (peek() == '}') {
          ++p_;
          --depth_;
          break;
        }
        if (!key_colon(nullptr)) return false;
        continue;
      case '[':
        if (!begin_array()) return false;
        is_object[depth_ - base] = false;
        if (peek() == ']') {
          ++p_;
          --depth_;
          break;
        }
        continue;
      case '"':
        if (!string_impl(nullptr, nullptr)) return false;
        break;
      case 't':
        if (!literal("true")) return false;
        break;
      case 'f':
        if (!literal("false")) return false;
        break;
      case 'n':
        if (!literal("null")) return false;
        break;
      default:
        if (c == '-' || is_digit(c)) {
          Number n;
          if (!number_impl(&n)) return false;
          break;
        }
        return fail_syntax(p_ == end_ ? "EOF while parsing a value" : "expected value");
    }
    // After a complete value: close finished containers, or move to the next
    // element or member.
    for (;;) {
      if (depth_ == base) return true;
      bool obj = is_object[depth_ - base];
      char d = peek();
      if (d == (obj ? '}' : ']')) {
        ++p_;
        --depth_;
        continue;
      }
      if (d != ',') {
        if (p_ == end_) return fail_syntax(obj ? "EOF while parsing an object" : "EOF while parsing a list");
        return fail_syntax(obj ? "expected `,` or `}`" : "expected `,` or `]`");
      }
      ++p_;
      if (peek() == (obj ? '}' : ']')) return fail_syntax("trailing comma");
      if (obj && !key_colon(nullptr)) return false;
      break;
    }
  }
}

// Builds the document directly, so numbers get the same exact conversion
// as everywhere else. Recursion is bounded: enter() refuses nesting beyond
// kMaxDepth before a deeper call is made.
bool Reader::read_any(boost::json::value& out) {
  char c = peek();
  switch (c) {
    case '{': {
      if (!begin_object()) return false;
      auto& obj = out.emplace_object();
      bool first = true, done = false;
      std::string_view key;
      for (;;) {
        if (!next_member(first, key, done)) return false;
        if (done) return true;
        // The key is used before the value is read (it may live in scratch_).
        if (!read_any(obj[key])) return false;
      }
    }
    case '[': {
      if (!begin_array()) return false;
      auto& arr = out.emplace_array();
      bool first = true, done = false;
      for (;;) {
        if (!next_element(first, done)) return false;
        if (done) return true;
        if (!read_any(arr.emplace_back(nullptr))) return false;
      }
    }
    case '"': {
      std::string_view s;
      if (!read_string_view(s)) return false;
      out = boost::json::string(s);
      return true;
    }
    case 't':
    case 'f': {
      bool b;
      if (!read_bool(b)) return false;
      out = b;
      return true;
    }
    case 'n':
      if (!read_null()) return false;
      out = nullptr;
      return true;
    default:
      if (c == '-' || is_digit(c)) {
        Number n;
        if (!number_impl(&n)) return false;
        switch (n.kind) {
          case Number::Kind::u64:
            if (n.u <= static_cast<uint64_t>(INT64_MAX))
              out = static_cast<int64_t>(n.u);
            else
              out = n.u;
            break;
          case Number::Kind::i64: out = n.i; break;
          case Number::Kind::f64: out = n.d; break;
        }
        return true;
      }
      return fail_syntax(p_ == end_ ? "EOF while parsing a value" : "expected value");
  }
}

bool Reader::finish() {
  peek();
  if (p_ != end_) return fail_syntax("trailing characters");
  return true;
}

}  // namespace davrel::json::detail
