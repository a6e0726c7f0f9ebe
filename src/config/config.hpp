#pragma once
// The server's settings, read once from the environment at start-up.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace davrel::config {

struct Config {
  std::string host;
  uint16_t port = 8080;
  std::string database_url;
  std::string nats_url;
  std::string seaweedfs_url;

  // Reads HOST, PORT, DATABASE_URL, NATS_URL and SEAWEEDFS_URL, in this
  // order. A missing DATABASE_URL stops the process (status 101).
  static Config from_env();
};

// The product's domains, from SITE_DOMAIN, CHAT_DOMAIN and APP_DOMAIN
// (unset: empty, which adds no origin or target rule).
struct Domains {
  std::string site;  // the web site: https://{site}, https://www.{site}
  std::string chat;  // the chat domain: https://app.{chat}; the session cookie's domain
  std::string app;   // the app domain (its subdomains only)
};
Domains domains_from_env();

// An environment variable's value; nullopt when unset or not valid UTF-8.
std::optional<std::string> env_text(const char* name);
// PORT's rules: optional '+', ASCII digits, at most 65535; anything else 8080.
uint16_t parse_port(std::optional<std::string_view> text);
// Writes "<message>: <cause>" to standard error and ends the process with
// status 101 (the unrecoverable stops of start-up).
[[noreturn]] void stop(std::string_view message, std::string_view cause);

inline constexpr const char* kDefaultNatsUrl = "nats://localhost:4222";
inline constexpr const char* kDefaultSeaweedUrl = "http://localhost:8333";
inline constexpr const char* kDefaultValkeyUrl = "redis://127.0.0.1:6379";

}  // namespace davrel::config
