#pragma once
// The server's settings, read once from the environment at start-up and
// handed to the rest of the server; nothing below the application reads the
// environment itself.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace davrel::config {

// The product's domains, from SITE_DOMAIN, CHAT_DOMAIN and APP_DOMAIN
// (unset: empty, which adds no origin or target rule).
struct Domains {
  std::string site;  // the web site: https://{site}, https://www.{site}
  std::string chat;  // the chat domain: https://app.{chat}; the session cookie's domain
  std::string app;   // the app domain (its subdomains only)
};

// A secret read at every use, so that a changed value applies from the next
// use on without a restart. The server's sources read an environment
// variable; tests give a value of their own. Default: no secret.
class SecretSource {
 public:
  SecretSource() = default;
  // The variable's value at each call (unset or not valid UTF-8: none).
  static SecretSource environment(std::string name);
  static SecretSource fixed(std::optional<std::string> value);
  // Whatever `read` answers at each call.
  static SecretSource from(std::function<std::optional<std::string>()> read);

  // The secret, or none when unset or empty.
  std::optional<std::string> get() const;

 private:
  std::shared_ptr<const std::function<std::optional<std::string>()>> read_;
};

// The log filter and colour, read before the first log line.
struct LogSettings {
  std::optional<std::string> filter;  // DAVREL_LOG as given
  bool no_color = false;              // NO_COLOR set and not empty
};

struct Config {
  std::string host = "0.0.0.0";
  uint16_t port = 8080;
  // DATABASE_URL; when it is unusable, why (start-up stops on it).
  std::string database_url;
  std::optional<std::string> database_url_error;
  std::string nats_url;
  std::string valkey_url;
  std::string seaweedfs_url;
  // SEAWEEDFS_TIMEOUT_SECS: whole seconds, 1 to 86400; else 60.
  std::chrono::milliseconds seaweedfs_timeout{std::chrono::seconds(60)};
  // SHUTDOWN_GRACE_SECS: how long requests in flight and open WebSockets
  // get to finish once SIGTERM or SIGINT has asked the server to stop;
  // whole seconds, 1 to 3600; else 30 (what container runtimes give before
  // they kill).
  std::chrono::seconds shutdown_grace{30};
  // LINK_PREVIEW_ALLOW_NETWORKS as given (the link fetcher parses it).
  std::optional<std::string> link_preview_allow_networks;
  SecretSource jwt_secret;          // JWT_SECRET
  SecretSource mfa_encryption_key;  // MFA_ENCRYPTION_KEY
  Domains domains;
  LogSettings log;
  // The HTTP server's bounds on memory and on slow clients:
  // HTTP_BODY_MEMORY_BYTES (request bodies being read and handled),
  // HTTP_SPOOL_DIR and HTTP_SPOOL_MAX_BYTES (where the rest of answers not
  // taken promptly goes, and how much of it),
  // HTTP_MIN_SEND_BYTES_PER_SEC and HTTP_SEND_WINDOW_MS (a client owed
  // answer bytes must take at least that rate over each such window).
  // Positive whole numbers; anything else keeps the default.
  // check_http_bounds tells whether they can work.
  std::size_t http_body_memory_bytes = 32 * 1024 * 1024;
  // HTTP_BODY_MEMORY_PER_CLIENT_BYTES: the most of it one client's bodies
  // hold; none: a quarter of it, or one whole body when that is more (see
  // body_memory_per_client).
  std::optional<std::size_t> http_body_memory_per_client_bytes;
  std::string http_spool_dir = ".local/dev/spool";
  std::size_t http_spool_max_bytes = std::size_t{1} << 30;
  // HTTP_SPOOL_CLIENT_SHARE: the share of the spool's bytes and files that
  // the connections of one client key may hold together, a decimal fraction
  // above 0 and at most 1 (docs/bounds.md tells why an eighth). Anything
  // else is kept in `http_spool_client_share_error`, and check_http_bounds
  // reports it.
  double http_spool_client_share = 0.125;
  std::optional<std::string> http_spool_client_share_error;
  std::size_t http_min_send_bytes_per_sec = 1024;
  std::chrono::milliseconds http_send_window{20000};
  // WS_MAX_SOCKETS_PER_ACCOUNT: the WebSockets one account may hold open on
  // this server process at once (a positive whole number; anything else
  // keeps the default). A client opens one per tab or device; 32 leaves room
  // for many of both, and for reconnects that overlap a closing socket.
  std::size_t ws_max_sockets_per_account = 32;
  // Every client its own turn: HTTP_TURNS_PER_CLIENT handlers of one client
  // (its account when signed in, else its address) run at once, and at most
  // HTTP_TURN_QUEUE_PER_CLIENT more wait in its line (past it: 429). Positive
  // whole numbers (see turns_error). TRUSTED_PROXIES: the
  // proxies (comma-separated addresses and networks, "10.0.0.0/8") whose
  // `x-forwarded-for` names the client's address; empty, none.
  std::size_t http_turns_per_client = 8;
  std::size_t http_turn_queue_per_client = 256;
  std::string trusted_proxies;
  // DATABASE_CONNECTIONS_PER_CLIENT: the database pool's connections one
  // client holds at once, 1 to the pool's 20; by default a quarter (5), so
  // that a few clients whose lists hold connections never shut out the
  // rest.
  std::size_t database_connections_per_client = 5;
  // A value of the three settings above that is set but not usable (not a
  // positive whole number, or more connections than the pool has; empty is
  // unset), named:
  // start-up stops on it, as on a bad TRUSTED_PROXIES, rather than run with
  // bounds the operator did not choose.
  std::optional<std::string> turns_error;
  // Test-only overrides: DAVREL_VALKEY_RETRY_BASE_MS (a non-negative whole
  // number), DAVREL_WS_WRITE_TIMEOUT_MS and DAVREL_WS_IDLE_TIMEOUT_MS
  // (positive whole numbers); other values are ignored.
  std::optional<std::chrono::milliseconds> valkey_retry_base;
  std::optional<std::chrono::milliseconds> ws_write_timeout;
  std::optional<std::chrono::milliseconds> ws_idle_timeout;

  // Reads every setting above. Never stops: an unusable DATABASE_URL is
  // left in `database_url_error` for start-up to report.
  static Config from_env();
};

// The database pool's connections (db::kMaxConnections).
inline constexpr std::size_t kDatabasePoolSize = 20;

// An environment variable's value; nullopt when unset or not valid UTF-8.
std::optional<std::string> env_text(const char* name);
// PORT's rules: optional '+', ASCII digits, at most 65535; anything else 8080.
uint16_t parse_port(std::optional<std::string_view> text);
// SEAWEEDFS_TIMEOUT_SECS's rules: whole seconds from 1 to 86400, else 60 s.
std::chrono::milliseconds parse_seaweedfs_timeout(std::optional<std::string_view> text);
// SHUTDOWN_GRACE_SECS's rules: whole seconds from 1 to 3600, else 30 s.
std::chrono::seconds parse_shutdown_grace(std::optional<std::string_view> text);
// A whole number of at least 1; anything else none.
std::optional<std::size_t> parse_count(std::optional<std::string_view> text);
// A whole number of bytes of at least 1 (parse_count's rules).
std::optional<std::size_t> parse_bytes(std::optional<std::string_view> text);
// A decimal fraction above 0 and at most 1 ("0.125", "1"); anything else none.
std::optional<double> parse_share(std::optional<std::string_view> text);
// A whole number of milliseconds of at least `min`; anything else none.
std::optional<std::chrono::milliseconds> parse_millis(std::optional<std::string_view> text, long long min);
// The share of the body count one client may hold: the setting, else a
// quarter of the count but never less than one body of `max_body_bytes`.
std::size_t body_memory_per_client(const Config& c, std::size_t max_body_bytes);
// Why the HTTP bounds cannot work, naming the setting: a body count that
// or a client's share of it that cannot hold one request's body
// (`max_body_bytes`), or a client share of the spool that is no fraction.
// None when they can.
// (The spool directory is checked when it is opened.)
std::optional<std::string> check_http_bounds(const Config& c, std::size_t max_body_bytes);
// Writes "<message>: <cause>" to standard error and ends the process with
// status 101 (the unrecoverable stops of start-up).
[[noreturn]] void stop(std::string_view message, std::string_view cause);

inline constexpr const char* kDefaultNatsUrl = "nats://localhost:4222";
inline constexpr const char* kDefaultSeaweedUrl = "http://localhost:8333";
inline constexpr const char* kDefaultValkeyUrl = "redis://127.0.0.1:6379";

}  // namespace davrel::config
