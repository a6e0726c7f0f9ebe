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

