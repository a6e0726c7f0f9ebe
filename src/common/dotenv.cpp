/*
 * Climbs from the start directory to the root until a regular file named .env turns up, then reads
 * it line by line into the process environment. Each line is trimmed, split at its first '=', its
 * key checked and its value unquoted before setenv is called. Entries take effect one at a time,
 * so a bad line stops the loop without undoing earlier ones, and the path is still returned.
 */
#include "common/dotenv.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

namespace davrel::dotenv {
namespace {

// Digits and dots are accepted only after the first character: "A1.b" passes, "1A" does not.
bool key_char(char c, bool first) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_') return true;
  return !first && ((c >= '0' && c <= '9') || c == '.');
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Parses one value: bare (up to a " #" comment), 'single' (literal) or
// "double" (with \n, \", \\ escapes). nullopt when malformed.
std::optional<std::string> parse_value(std::string_view v) {
  v = trim(v);
  if (v.empty()) return std::string();
  if (v.front() == '\'') {
    auto end = v.find('\'', 1);
    if (end == std::string_view::npos) return std::nullopt;
    auto rest = trim(v.substr(end + 1));
    // After the closing quote only blanks or a comment may follow, so 'a'b is malformed.
    if (!rest.empty() && rest.front() != '#') return std::nullopt;
    return std::string(v.substr(1, end - 1));
  }
  if (v.front() == '"') {
    std::string out;
    size_t i = 1;
    for (; i < v.size(); ++i) {
      char c = v[i];
      // Consuming the next character here keeps an escaped quote from ending the value. Besides n,
      // t and r, an escaped character stands for itself.
      if (c == '\\' && i + 1 < v.size()) {
        char n = v[++i];
        out.push_back(n == 'n' ? '\n' : n == 't' ? '\t' : n == 'r' ? '\r' : n);
      } else if (c == '"') {
        break;
      } else {
        out.push_back(c);
      }
    }
    // The loop ran off the end without meeting a closing quote.
    if (i >= v.size()) return std::nullopt;
    auto rest = trim(v.substr(i + 1));
    if (!rest.empty() && rest.front() != '#') return std::nullopt;
    return out;
  }
  // The blank is part of the match, so a#b keeps its '#' while "a #b" becomes "a".
  auto hash = v.find(" #");
  if (hash != std::string_view::npos) v = trim(v.substr(0, hash));
  return std::string(v);
}

}  // namespace

std::optional<std::filesystem::path> load(const std::filesystem::path& start) {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::absolute(start, ec);
  if (ec) return std::nullopt;
  std::filesystem::path found;
  for (;;) {
    auto candidate = dir / ".env";
    // A directory named .env is passed over. The error_code overload reports failure as false
    // instead of throwing.
    if (std::filesystem::is_regular_file(candidate, ec)) {
      found = candidate;
      break;
    }
    auto parent = dir.parent_path();
    // The root is its own parent, which ends the climb.
    if (parent == dir || parent.empty()) return std::nullopt;
    dir = parent;
  }
  std::ifstream in(found, std::ios::binary);
  if (!in) return std::nullopt;
  std::string line;
  while (std::getline(in, line)) {
    // Trimming also drops the '\r' that getline leaves on lines ending in CRLF.
    std::string_view l = trim(line);
    if (l.empty() || l.front() == '#') continue;
    if (l.starts_with("export ")) l = trim(l.substr(7));
    auto eq = l.find('=');
    if (eq == std::string_view::npos) break;
    std::string_view key = trim(l.substr(0, eq));
    bool ok = !key.empty();
    for (size_t i = 0; ok && i < key.size(); ++i) ok = key_char(key[i], i == 0);
    if (!ok) break;
    auto value = parse_value(l.substr(eq + 1));
    if (!value) break;
    // setenv needs a NUL-terminated name, which a view into the line does not give.
    std::string k(key);
    // The environment wins over the file.
    ::setenv(k.c_str(), value->c_str(), 0);
  }
  return found;
}

}  // namespace davrel::dotenv
