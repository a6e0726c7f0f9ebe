#include "config/config.hpp"

#include <cstdio>
#include <cstdlib>

#include "common/logging.hpp"

namespace davrel::config {
namespace {

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

}  // namespace

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string_view s(v);
  if (!valid_utf8(s)) return std::nullopt;
  return std::string(s);
}

uint16_t parse_port(std::optional<std::string_view> text) {
  constexpr uint16_t kDefault = 8080;
  if (!text) return kDefault;
  std::string_view s = *text;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return kDefault;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return kDefault;
    v = v * 10 + static_cast<uint32_t>(c - '0');
    if (v > 65535) return kDefault;
  }
  return static_cast<uint16_t>(v);
}

std::string mask_url_secret(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  size_t auth_start = scheme + 3;
  size_t auth_end = url.find_first_of("/?#", auth_start);
  if (auth_end == std::string_view::npos) auth_end = url.size();
  std::string_view authority = url.substr(auth_start, auth_end - auth_start);
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string_view userinfo = authority.substr(0, at);
  auto colon = userinfo.find(':');
  std::string out(url.substr(0, auth_start));
  if (colon == std::string_view::npos) {
    // A lone user part may itself be a token (nats://TOKEN@host).
    out += "***";
  } else {
    out += userinfo.substr(0, colon);
    out += ":***";
  }
  out += url.substr(auth_start + at);
  return out;
}

void stop(std::string_view message, std::string_view cause) {
  logging::flush();
  std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(message.size()), message.data(),
               static_cast<int>(cause.size()), cause.data());
  std::fflush(stderr);
  std::_Exit(101);
}

Domains domains_from_env() {
  return Domains{env_text("SITE_DOMAIN").value_or(""), env_text("CHAT_DOMAIN").value_or(""),
                 env_text("APP_DOMAIN").value_or("")};
}

Config Config::from_env() {
  Config c;
  c.host = env_text("HOST").value_or("0.0.0.0");
  auto port = env_text("PORT");
  c.port = parse_port(port ? std::optional<std::string_view>(*port) : std::nullopt);
  auto db = env_text("DATABASE_URL");
  if (!db) {
    stop("DATABASE_URL must be set",
         std::getenv("DATABASE_URL") ? "environment variable was not valid unicode" : "environment variable not found");
  }
  c.database_url = std::move(*db);
  c.nats_url = env_text("NATS_URL").value_or(kDefaultNatsUrl);
  c.seaweedfs_url = env_text("SEAWEEDFS_URL").value_or(kDefaultSeaweedUrl);
  return c;
}

}  // namespace davrel::config
