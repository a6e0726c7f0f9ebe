#include "config/config.hpp"

#include <cstdio>
#include <cstdlib>

#include "common/logging.hpp"
#include "common/utf8.hpp"

namespace davrel::config {

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string_view s(v);
  if (!utf8::is_valid(s)) return std::nullopt;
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
