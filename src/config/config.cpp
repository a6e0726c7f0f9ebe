/*
 * Turns environment variables into one Config and checks the parts that depend on each other.
 * Config::from_env fetches each text, passes it to a small parser and stores the result. Depending
 * on the setting, an unusable value falls back to the default, counts as not set, or is kept as an
 * error text for the caller to act on. The HTTP bounds are checked apart, by check_http_bounds,
 * because they depend on the largest request body. Secrets are not copied into the Config: it
 * holds sources that read them on each call to get.
 */
#include "config/config.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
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
    // The limit is tested after each digit, so v is at most 65535 before the multiplication and
    // cannot overflow, however long the text is.
    v = v * 10 + static_cast<uint32_t>(c - '0');
    if (v > 65535) return kDefault;
  }
  return static_cast<uint16_t>(v);
}

std::size_t body_memory_per_client(const Config& c, std::size_t max_body_bytes) {
  if (c.http_body_memory_per_client_bytes) return *c.http_body_memory_per_client_bytes;
  // The default of 32 MiB gives each client 8 MiB; if one body may be larger than that quarter,
  // the body size wins, so that a client can still send one whole request.
  return std::max(c.http_body_memory_bytes / 4, max_body_bytes);
}

std::optional<std::string> check_http_bounds(const Config& c, std::size_t max_body_bytes) {
  if (c.http_body_memory_bytes < max_body_bytes)
    return fmt::format("HTTP_BODY_MEMORY_BYTES ({}) is too small for one request: a request body may hold {} bytes",
                       c.http_body_memory_bytes, max_body_bytes);
  // Only an explicit setting needs this test, since the fallback in body_memory_per_client is
  // never below one body.
  if (auto n = c.http_body_memory_per_client_bytes; n && *n < max_body_bytes)
    return fmt::format(
        "HTTP_BODY_MEMORY_PER_CLIENT_BYTES ({}) is too small for one request: a request body may hold {} bytes", *n,
        max_body_bytes);
  if (c.http_spool_client_share_error)
    return fmt::format("HTTP_SPOOL_CLIENT_SHARE (\"{}\") must be a fraction above 0 and at most 1, such as 0.125",
                       *c.http_spool_client_share_error);
  return std::nullopt;
}

void stop(std::string_view message, std::string_view cause) {
  // Log lines written earlier are flushed before the final message. _Exit runs no destructors or
  // exit handlers and need not flush streams, hence the explicit fflush below.
  logging::flush();
  std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(message.size()), message.data(),
               static_cast<int>(cause.size()), cause.data());
  std::fflush(stderr);
  std::_Exit(101);
}

namespace {

// Unlike env_text, returns the bytes without a UTF-8 check, so the parsers and error messages
// below see the value exactly as given.
std::optional<std::string> env_raw(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// The view points into the string passed in. With a temporary, as in from_env, it is valid only
// until the end of that full expression, so it must be parsed there and not stored.
std::optional<std::string_view> view(const std::optional<std::string>& s) {
  return s ? std::optional<std::string_view>(*s) : std::nullopt;
}

}  // namespace

SecretSource SecretSource::environment(std::string name) {
  // The name is owned by the closure, since the environment is read long after this call returns.
  return from([name = std::move(name)] { return env_text(name.c_str()); });
}

SecretSource SecretSource::fixed(std::optional<std::string> value) {
  return from([value = std::move(value)] { return value; });
}

SecretSource SecretSource::from(std::function<std::optional<std::string>()> read) {
  SecretSource s;
  // Copies of a SecretSource share this one function through the pointer, and being const it is
  // not replaced after construction.
  s.read_ = std::make_shared<const std::function<std::optional<std::string>()>>(std::move(read));
  return s;
}

std::optional<std::string> SecretSource::get() const {
  // Covers both a default-constructed source and one made from an empty function, which would
  // throw if called.
  if (!read_ || !*read_) return std::nullopt;
  auto v = (*read_)();
  if (!v || v->empty()) return std::nullopt;
  return v;
}

std::chrono::milliseconds parse_seaweedfs_timeout(std::optional<std::string_view> text) {
  constexpr std::chrono::milliseconds kDefault = std::chrono::seconds(60);
  if (!text) return kDefault;
  unsigned secs = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), secs);
  // Requiring the parse to end at the end of the text rejects trailing characters such as 60s. An
  // unsigned target also rejects a minus sign, and from_chars skips no blanks and takes no plus
  // sign.
  if (ec == std::errc{} && end == text->data() + text->size() && secs >= 1 && secs <= 86'400)
    return std::chrono::seconds(secs);
  return kDefault;
}

std::chrono::seconds parse_shutdown_grace(std::optional<std::string_view> text) {
  constexpr std::chrono::seconds kDefault{30};
  if (!text) return kDefault;
  unsigned secs = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), secs);
  // The same strict form as the timeout above, with an hour as the upper limit: 3600 is taken,
  // while 0 and 3601 give the default.
  if (ec == std::errc{} && end == text->data() + text->size() && secs >= 1 && secs <= 3600)
    return std::chrono::seconds(secs);
  return kDefault;
}

std::optional<std::size_t> parse_bytes(std::optional<std::string_view> text) { return parse_count(text); }

std::optional<std::size_t> parse_count(std::optional<std::string_view> text) {
  if (!text || text->empty()) return std::nullopt;
  std::size_t n = 0;
  auto [p, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
  // A number too large for size_t is reported through ec, so it yields none instead of wrapping
  // around.
  if (ec != std::errc{} || p != text->data() + text->size() || n == 0) return std::nullopt;
  return n;
}

std::optional<double> parse_share(std::optional<std::string_view> text) {
  if (!text || text->empty()) return std::nullopt;
  double v = 0;
  // The fixed format takes no exponent: 1e-1 stops at the e and fails the end check. Writing !(v >
  // 0) instead of v <= 0 also turns away NaN.
  auto [p, ec] = std::from_chars(text->data(), text->data() + text->size(), v, std::chars_format::fixed);
  if (ec != std::errc{} || p != text->data() + text->size() || !(v > 0) || v > 1) return std::nullopt;
  return v;
}

// The signed type lets a negative number parse, and the comparison with min then rejects it; min
// decides whether 0 is allowed.
std::optional<std::chrono::milliseconds> parse_millis(std::optional<std::string_view> text, long long min) {
  if (!text || text->empty()) return std::nullopt;
  long long ms = 0;
  auto [p, ec] = std::from_chars(text->data(), text->data() + text->size(), ms);
  if (ec != std::errc{} || p != text->data() + text->size() || ms < min) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

Config Config::from_env() {
  Config c;
  c.host = env_text("HOST").value_or("0.0.0.0");
  c.port = parse_port(view(env_text("PORT")));
  if (auto db = env_text("DATABASE_URL"))
    c.database_url = std::move(*db);
  else
    c.database_url_error = std::getenv("DATABASE_URL") ? "environment variable was not valid unicode"
                                                       : "environment variable not found";
  c.nats_url = env_text("NATS_URL").value_or(kDefaultNatsUrl);
  c.valkey_url = env_text("VALKEY_URL").value_or(kDefaultValkeyUrl);
  c.seaweedfs_url = env_text("SEAWEEDFS_URL").value_or(kDefaultSeaweedUrl);
  c.seaweedfs_timeout = parse_seaweedfs_timeout(view(env_raw("SEAWEEDFS_TIMEOUT_SECS")));
  c.shutdown_grace = parse_shutdown_grace(view(env_raw("SHUTDOWN_GRACE_SECS")));
  c.link_preview_allow_networks = env_raw("LINK_PREVIEW_ALLOW_NETWORKS");
  c.jwt_secret = SecretSource::environment("JWT_SECRET");
  c.mfa_encryption_key = SecretSource::environment("MFA_ENCRYPTION_KEY");
  c.domains = Domains{env_text("SITE_DOMAIN").value_or(""), env_text("CHAT_DOMAIN").value_or(""),
                      env_text("APP_DOMAIN").value_or("")};
  c.log.filter = env_raw("DAVREL_LOG");
  auto no_color = env_raw("NO_COLOR");
  c.log.no_color = no_color && !no_color->empty();
  if (auto n = parse_bytes(view(env_raw("HTTP_BODY_MEMORY_BYTES")))) c.http_body_memory_bytes = *n;
  c.http_body_memory_per_client_bytes = parse_bytes(view(env_raw("HTTP_BODY_MEMORY_PER_CLIENT_BYTES")));
  if (auto dir = env_text("HTTP_SPOOL_DIR"); dir && !dir->empty()) c.http_spool_dir = *dir;
  if (auto n = parse_bytes(view(env_raw("HTTP_SPOOL_MAX_BYTES")))) c.http_spool_max_bytes = *n;
  // A variable that is set but empty also counts as an error here, because parse_share rejects
  // empty text; the share itself then keeps its default.
  if (auto share = env_raw("HTTP_SPOOL_CLIENT_SHARE")) {
    if (auto v = parse_share(*share))
      c.http_spool_client_share = *v;
    else
      c.http_spool_client_share_error = std::move(*share);
  }
  if (auto n = parse_bytes(view(env_raw("HTTP_MIN_SEND_BYTES_PER_SEC")))) c.http_min_send_bytes_per_sec = *n;
  if (auto ms = parse_millis(view(env_raw("HTTP_SEND_WINDOW_MS")), 1)) c.http_send_window = *ms;
  if (auto n = parse_count(view(env_raw("WS_MAX_SOCKETS_PER_ACCOUNT")))) c.ws_max_sockets_per_account = *n;
  // Reads a count from 1 to most into the given field. Unset or empty keeps the default; a bad
  // value does too, but is recorded in turns_error. Only the first bad setting is named, so the
  // order of the calls below decides which one is reported.
  auto count_setting = [&c](const char* name, std::size_t& into, std::size_t most) {
    auto raw = env_raw(name);
    if (!raw || raw->empty()) return;
    auto n = parse_count(view(raw));
    if (n && *n <= most) {
      into = *n;
    } else if (!c.turns_error) {
      c.turns_error = fmt::format("{}=\"{}\" is not a whole number from 1 to {}", name, *raw, most);
    }
  };
  count_setting("HTTP_TURNS_PER_CLIENT", c.http_turns_per_client, std::size_t{1} << 20);
  count_setting("HTTP_TURN_QUEUE_PER_CLIENT", c.http_turn_queue_per_client, std::size_t{1} << 20);
  // The limit is the pool size: 20 is accepted, while 21 is recorded as an error.
  count_setting("DATABASE_CONNECTIONS_PER_CLIENT", c.database_connections_per_client, kDatabasePoolSize);
  if (auto t = env_raw("TRUSTED_PROXIES")) c.trusted_proxies = std::move(*t);
  // A retry base of 0 is allowed, whereas the two timeouts below need at least 1 ms. All three
  // stay empty when unset or unusable.
  c.valkey_retry_base = parse_millis(view(env_raw("DAVREL_VALKEY_RETRY_BASE_MS")), 0);
  c.ws_write_timeout = parse_millis(view(env_raw("DAVREL_WS_WRITE_TIMEOUT_MS")), 1);
  c.ws_idle_timeout = parse_millis(view(env_raw("DAVREL_WS_IDLE_TIMEOUT_MS")), 1);
  return c;
}

}  // namespace davrel::config
