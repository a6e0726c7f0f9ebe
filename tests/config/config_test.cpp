#include <gtest/gtest.h>

#include <cstdlib>

#include "config/config.hpp"

using namespace davrel::config;

TEST(Config, PortRules) {
  struct Case {
    const char* text;
    uint16_t port;
  } cases[] = {
      {"+8081", 8081}, {"08081", 8081}, {"65535", 65535}, {"0", 0},        {"-1", 8080},
      {"8080a", 8080}, {" 8081", 8080}, {"8081 ", 8080},  {"", 8080},      {"+", 8080},
      {"-", 8080},     {"65536", 8080}, {"99999999999", 8080}, {"++1", 8080}, {"80 81", 8080},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_port(std::string_view(c.text)), c.port) << '"' << c.text << '"';
  EXPECT_EQ(parse_port(std::nullopt), 8080);
}

TEST(Config, DefaultsAndValuesUsedUnchanged) {
  ::setenv("DATABASE_URL", "", 1);
  ::unsetenv("HOST");
  ::setenv("PORT", "\xff", 1);  // not UTF-8: as if unset
  ::unsetenv("NATS_URL");
  ::setenv("SEAWEEDFS_URL", "http://store:8333/", 1);
  auto c = Config::from_env();
  EXPECT_EQ(c.host, "0.0.0.0");
  EXPECT_EQ(c.port, 8080);
  EXPECT_EQ(c.database_url, "");
  EXPECT_EQ(c.nats_url, kDefaultNatsUrl);
  EXPECT_EQ(c.seaweedfs_url, "http://store:8333/");
  ::setenv("HOST", "", 1);
  EXPECT_EQ(Config::from_env().host, "");
}


TEST(Config, NumericSettingRules) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  struct Timeout {
    std::optional<std::string_view> text;
    milliseconds expected;
  } timeouts[] = {{std::nullopt, seconds(60)}, {"5", seconds(5)},   {"86400", seconds(86400)}, {"0", seconds(60)},
                  {"-1", seconds(60)},         {"abc", seconds(60)}, {"5s", seconds(60)},       {"86401", seconds(60)},
                  {"", seconds(60)}};
  for (const auto& t : timeouts) EXPECT_EQ(parse_seaweedfs_timeout(t.text), t.expected) << t.text.value_or("unset");

  struct Grace {
    std::optional<std::string_view> text;
    seconds expected;
  } graces[] = {{std::nullopt, seconds(30)}, {"1", seconds(1)},     {"3600", seconds(3600)}, {"0", seconds(30)},
                {"3601", seconds(30)},       {"-5", seconds(30)},   {"10s", seconds(30)},    {"", seconds(30)}};
  for (const auto& g : graces) EXPECT_EQ(parse_shutdown_grace(g.text), g.expected) << g.text.value_or("unset");

  // The Valkey retry base admits 0; the socket bounds need at least 1.
  EXPECT_EQ(parse_millis("25", 0), milliseconds(25));
  EXPECT_EQ(parse_millis("0", 0), milliseconds(0));
  EXPECT_EQ(parse_millis("0", 1), std::nullopt);
  EXPECT_EQ(parse_millis("1500", 1), milliseconds(1500));
  for (std::string_view bad : {"", "abc", "-5", "10ms", " 10"}) EXPECT_EQ(parse_millis(bad, 0), std::nullopt) << bad;
  EXPECT_EQ(parse_millis(std::nullopt, 0), std::nullopt);

  EXPECT_EQ(parse_share("0.125"), 0.125);
  EXPECT_EQ(parse_share("1"), 1.0);
  for (std::string_view bad : {"", "0", "0.0", "-0.5", "1.5", "1/8", "12%", " 0.5", "0.5x", "nan", "inf"})
    EXPECT_EQ(parse_share(bad), std::nullopt) << bad;

  EXPECT_EQ(parse_bytes("67108864"), 67108864u);
  for (std::string_view bad : {"", "0", "-1", "64MiB", " 1", "99999999999999999999999"})
    EXPECT_EQ(parse_bytes(bad), std::nullopt) << bad;
}

TEST(Config, EverySettingIsReadFromTheEnvironment) {
  ::setenv("DATABASE_URL", "postgres://db/x", 1);
  ::setenv("VALKEY_URL", "redis://cache:6379", 1);
  ::setenv("SEAWEEDFS_TIMEOUT_SECS", "7", 1);
  ::setenv("SHUTDOWN_GRACE_SECS", "12", 1);
  ::setenv("LINK_PREVIEW_ALLOW_NETWORKS", "10.0.0.0/8", 1);
  ::setenv("SITE_DOMAIN", "site.test", 1);
  ::setenv("CHAT_DOMAIN", "chat.test", 1);
  ::unsetenv("APP_DOMAIN");
  ::setenv("DAVREL_LOG", "davrel_server=info", 1);
  ::setenv("NO_COLOR", "", 1);
  ::setenv("DAVREL_VALKEY_RETRY_BASE_MS", "25", 1);
  ::setenv("DAVREL_WS_WRITE_TIMEOUT_MS", "0", 1);
  ::setenv("DAVREL_WS_IDLE_TIMEOUT_MS", "1500", 1);
  ::setenv("HTTP_BODY_MEMORY_BYTES", "4194304", 1);
  ::setenv("HTTP_SPOOL_DIR", "/var/spool/davrel", 1);
  ::setenv("HTTP_SPOOL_MAX_BYTES", "x", 1);  // not a number: the default
  ::setenv("HTTP_SEND_WINDOW_MS", "0", 1);  // below the minimum: the default
  ::setenv("HTTP_MIN_SEND_BYTES_PER_SEC", "4096", 1);
  ::setenv("WS_MAX_SOCKETS_PER_ACCOUNT", "5", 1);
  ::setenv("HTTP_SPOOL_CLIENT_SHARE", "0.25", 1);
  auto c = Config::from_env();
  EXPECT_EQ(c.database_url, "postgres://db/x");
  EXPECT_FALSE(c.database_url_error);
  EXPECT_EQ(c.valkey_url, "redis://cache:6379");
  EXPECT_EQ(c.seaweedfs_timeout, std::chrono::seconds(7));
  EXPECT_EQ(c.shutdown_grace, std::chrono::seconds(12));
  EXPECT_EQ(c.link_preview_allow_networks, "10.0.0.0/8");
  EXPECT_EQ(c.domains.site, "site.test");
  EXPECT_EQ(c.domains.chat, "chat.test");
  EXPECT_EQ(c.domains.app, "");
  EXPECT_EQ(c.log.filter, "davrel_server=info");
  EXPECT_FALSE(c.log.no_color);  // set but empty
  EXPECT_EQ(c.valkey_retry_base, std::chrono::milliseconds(25));
  EXPECT_EQ(c.ws_write_timeout, std::nullopt);
  EXPECT_EQ(c.ws_idle_timeout, std::chrono::milliseconds(1500));
  EXPECT_EQ(c.http_body_memory_bytes, 4194304u);
  EXPECT_EQ(c.http_spool_dir, "/var/spool/davrel");
  EXPECT_EQ(c.http_spool_max_bytes, std::size_t{1} << 30);
  EXPECT_EQ(c.http_send_window, std::chrono::milliseconds(20000));
  EXPECT_EQ(c.http_min_send_bytes_per_sec, 4096u);
  EXPECT_EQ(c.ws_max_sockets_per_account, 5u);
  EXPECT_EQ(c.http_spool_client_share, 0.25);
  EXPECT_FALSE(check_http_bounds(c, 0));
  // A share that is no fraction stops the start, naming the setting.
  ::setenv("HTTP_SPOOL_CLIENT_SHARE", "25%", 1);
  auto bad_share = check_http_bounds(Config::from_env(), 0);
  ASSERT_TRUE(bad_share);
  EXPECT_NE(bad_share->find("HTTP_SPOOL_CLIENT_SHARE"), std::string::npos) << *bad_share;
  for (const char* unusable : {"0", "-1", "3x", ""}) {
    ::setenv("WS_MAX_SOCKETS_PER_ACCOUNT", unusable, 1);
    EXPECT_EQ(Config::from_env().ws_max_sockets_per_account, 32u) << unusable;
  }

  ::unsetenv("DATABASE_URL");
  EXPECT_EQ(Config::from_env().database_url_error, "environment variable not found");
  ::setenv("DATABASE_URL", "\xff", 1);
  EXPECT_EQ(Config::from_env().database_url_error, "environment variable was not valid unicode");
  for (const char* name : {"VALKEY_URL", "SEAWEEDFS_TIMEOUT_SECS", "SHUTDOWN_GRACE_SECS", "LINK_PREVIEW_ALLOW_NETWORKS", "SITE_DOMAIN",
                           "CHAT_DOMAIN", "DAVREL_LOG", "NO_COLOR", "DAVREL_VALKEY_RETRY_BASE_MS",
                           "DAVREL_WS_WRITE_TIMEOUT_MS", "DAVREL_WS_IDLE_TIMEOUT_MS",
                           "HTTP_BODY_MEMORY_BYTES", "HTTP_SPOOL_DIR", "HTTP_SPOOL_MAX_BYTES", "HTTP_SEND_WINDOW_MS",
                           "HTTP_MIN_SEND_BYTES_PER_SEC", "WS_MAX_SOCKETS_PER_ACCOUNT", "HTTP_SPOOL_CLIENT_SHARE"})
    ::unsetenv(name);
  EXPECT_EQ(Config::from_env().valkey_url, kDefaultValkeyUrl);
}

// The client turns and the pool's share per client: a usable value is
// taken, an unusable one is named for start-up to stop on (not quietly the
// default), empty is unset.
TEST(Config, TurnSettingsThatCannotWorkAreNamed) {
  struct Case {
    const char* name;
    const char* value;
    bool usable;
  } cases[] = {
      {"HTTP_TURNS_PER_CLIENT", "16", true},          {"HTTP_TURNS_PER_CLIENT", "0", false},
      {"HTTP_TURNS_PER_CLIENT", "eight", false},      {"HTTP_TURNS_PER_CLIENT", "", true},
      {"HTTP_TURN_QUEUE_PER_CLIENT", "1", true},      {"HTTP_TURN_QUEUE_PER_CLIENT", "-3", false},
      {"DATABASE_CONNECTIONS_PER_CLIENT", "20", true}, {"DATABASE_CONNECTIONS_PER_CLIENT", "21", false},
      {"DATABASE_CONNECTIONS_PER_CLIENT", "5x", false},
  };
  for (const auto& c : cases) {
    ::setenv(c.name, c.value, 1);
    const auto cfg = Config::from_env();
    ::unsetenv(c.name);
    EXPECT_EQ(!cfg.turns_error, c.usable) << c.name << "=" << c.value;
    if (cfg.turns_error) EXPECT_NE(cfg.turns_error->find(c.name), std::string::npos) << *cfg.turns_error;
  }
  ::setenv("HTTP_TURNS_PER_CLIENT", "16", 1);
  ::setenv("DATABASE_CONNECTIONS_PER_CLIENT", "3", 1);
  const auto cfg = Config::from_env();
  EXPECT_EQ(cfg.http_turns_per_client, 16u);
  EXPECT_EQ(cfg.database_connections_per_client, 3u);
  ::unsetenv("HTTP_TURNS_PER_CLIENT");
  ::unsetenv("DATABASE_CONNECTIONS_PER_CLIENT");
  EXPECT_EQ(Config::from_env().database_connections_per_client, 5u);
}

// A client's share of the bodies' count: the setting, else a quarter of the
// count but never less than one body; a share smaller than one body cannot
// work.
TEST(Config, TheBodiesShareOfOneClient) {
  constexpr std::size_t kBody = 2 * 1024 * 1024;
  struct Case {
    const char* count;
    const char* share;
    std::size_t expected;
    bool works;
  };
  for (const auto& c : {Case{nullptr, nullptr, 8 * 1024 * 1024, true}, Case{"4194304", nullptr, kBody, true},
                        Case{"67108864", nullptr, 16 * 1024 * 1024, true}, Case{nullptr, "3145728", 3145728, true},
                        Case{nullptr, "1048576", 1048576, false}, Case{nullptr, "0", 8 * 1024 * 1024, true}}) {
    SCOPED_TRACE(std::string(c.count ? c.count : "-") + " " + (c.share ? c.share : "-"));
    if (c.count) ::setenv("HTTP_BODY_MEMORY_BYTES", c.count, 1); else ::unsetenv("HTTP_BODY_MEMORY_BYTES");
    if (c.share) ::setenv("HTTP_BODY_MEMORY_PER_CLIENT_BYTES", c.share, 1);
    else ::unsetenv("HTTP_BODY_MEMORY_PER_CLIENT_BYTES");
    const auto cfg = Config::from_env();
    EXPECT_EQ(body_memory_per_client(cfg, kBody), c.expected);
    const auto why = check_http_bounds(cfg, kBody);
    EXPECT_EQ(!why.has_value(), c.works) << why.value_or("");
    if (why) EXPECT_TRUE(why->starts_with("HTTP_BODY_MEMORY_PER_CLIENT_BYTES (1048576) is too small")) << *why;
  }
  ::unsetenv("HTTP_BODY_MEMORY_BYTES");
  ::unsetenv("HTTP_BODY_MEMORY_PER_CLIENT_BYTES");
}

// The signing secret is asked for at every use: a changed variable applies
// without a new settings object; unset, empty or not UTF-8 is no secret.
TEST(Config, SecretSourceReadsTheVariableAtEveryUse) {
  auto source = Config::from_env().jwt_secret;
  ::unsetenv("JWT_SECRET");
  EXPECT_EQ(source.get(), std::nullopt);
  ::setenv("JWT_SECRET", "one", 1);
  EXPECT_EQ(source.get(), "one");
  ::setenv("JWT_SECRET", "two", 1);
  EXPECT_EQ(source.get(), "two");
  for (const char* none : {"", "\xff"}) {
    ::setenv("JWT_SECRET", none, 1);
    EXPECT_EQ(source.get(), std::nullopt);
  }
  ::unsetenv("JWT_SECRET");
  EXPECT_EQ(SecretSource{}.get(), std::nullopt);
  EXPECT_EQ(SecretSource::fixed("").get(), std::nullopt);
  EXPECT_EQ(SecretSource::fixed("k").get(), "k");
}
