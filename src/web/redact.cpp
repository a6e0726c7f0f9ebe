#include "web/redact.hpp"

#include <boost/container/small_vector.hpp>

#include <algorithm>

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

bool is_escape(std::string_view s, size_t i) {
  return s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0;
}

// Compares `raw`, percent-decoded on the fly, with `name` (no allocation:
// this runs for every logged request). In a query key "+" is a space too,
// so a client that writes "tok%65n" still names the token.
bool decoded_equals(std::string_view raw, std::string_view name, bool form) {
  size_t j = 0;
  for (size_t i = 0; i < raw.size(); ++i, ++j) {
    char c = raw[i];
    if (form && c == '+') {
      c = ' ';
    } else if (is_escape(raw, i)) {
      c = static_cast<char>(hex_value(raw[i + 1]) * 16 + hex_value(raw[i + 2]));
      i += 2;
    }
    if (j >= name.size() || name[j] != c) return false;
  }
  return j == name.size();
}

bool any_equals(std::string_view raw, const std::vector<std::string>& names, bool form) {
  for (const auto& n : names)
    if (decoded_equals(raw, n, form)) return true;
  return false;
}

// Where the segment starting at `from` ends: at "/" or, when
// `encoded_slash`, at an encoded one ("%2F"), which some servers and
// proxies decode before they split the path. `width` is the separator's
// length (0 at the end of the path).
size_t segment_end(std::string_view path, size_t from, bool encoded_slash, size_t& width) {
  for (size_t i = from; i < path.size(); ++i) {
    if (path[i] == '/') {
      width = 1;
      return i;
    }
    if (encoded_slash && path[i] == '%' && i + 2 < path.size() && path[i + 1] == '2' &&
        (path[i + 2] == 'F' || path[i + 2] == 'f')) {
      width = 3;
      return i;
    }
  }
  width = 0;
  return path.size();
}

// A stretch of the path shown as "[redacted]": from where a secret starts to
// the end of the segment the router takes it in (the next plain "/"), so a
// code holding "%2F" stays whole.
struct Hidden {
  size_t from;
  size_t to;
};
using HiddenList = boost::container::small_vector<Hidden, 4>;

// Adds to `hidden` the secrets of `path` as one reader reads it: segments
// end at "/" (and at "%2F" when `encoded_slash`), are compared
// percent-decoded, empty and "." segments are skipped and ".." takes back
// the segment before it. A segment is a secret when, so read, it follows a
// marking one; with `encoded_slash` off that covers the raw segment the
// router puts right after a marking literal.
void mark_secrets(std::string_view path, const std::vector<std::string>& markers, bool encoded_slash,
                  HiddenList& hidden) {
  // The segments read so far as this reader keeps them, each flagged when
  // it marks the next one as a secret.
  boost::container::small_vector<bool, 16> kept;
  size_t at = 0;
  while (true) {
    size_t width = 0;
    const size_t end = segment_end(path, at, encoded_slash, width);
    const std::string_view seg = path.substr(at, end - at);
    if (seg.empty() || decoded_equals(seg, ".", false)) {
      // Names nothing: the segment before stays the one that counts.
    } else if (decoded_equals(seg, "..", false)) {
      if (!kept.empty()) kept.pop_back();
    } else {
      if (!kept.empty() && kept.back()) hidden.push_back({at, std::min(path.find('/', at), path.size())});
      kept.push_back(any_equals(seg, markers, false));
    }
    if (width == 0) return;
    at = end + width;
  }
}

// Both readings apply: the router's, which splits at "/" alone and so takes
// "..%2FCODE" after "invites" as the code, and that of a server or proxy
// that splits at "%2F" too, for which the same ".." takes back "invites".
// Whatever either marks is hidden.
void append_path(std::string& out, std::string_view path, const std::vector<std::string>& markers) {
  HiddenList hidden;
  mark_secrets(path, markers, true, hidden);
  mark_secrets(path, markers, false, hidden);
  std::sort(hidden.begin(), hidden.end(), [](const Hidden& a, const Hidden& b) { return a.from < b.from; });
  size_t pos = 0;
  for (const Hidden& h : hidden) {
    if (h.from >= pos) {
      append_escaped(out, path.substr(pos, h.from - pos));
      out += kRedacted;
    }
    pos = std::max(pos, h.to);
  }
  append_escaped(out, path.substr(pos));
}

}  // namespace

std::string loggable_text(std::string_view text) {
  std::string out;
  append_escaped(out, text);
  return out;
}

std::string loggable_target(std::string_view target, const TargetSecrets& secrets) {
  std::string out;
  out.reserve(target.size() + 8);
  const size_t q = target.find('?');
  append_path(out, target.substr(0, q), secrets.after_segment);
  if (q == std::string_view::npos) return out;
  out += '?';
  std::string_view query = target.substr(q + 1);
  while (true) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const size_t eq = pair.find('=');
    if (eq != std::string_view::npos && any_equals(pair.substr(0, eq), secrets.query, true)) {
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
