/*
 * Pins down parse_url and the printable form of its result, without any server. Tables list
 * accepted URLs with the fields they must yield, and refused ones with a fragment of the expected
 * message. Further tests check that a password shows up neither in errors nor in redacted(), and
 * that the built-in default URL parses.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "valkey/url.hpp"

namespace davrel::valkey {
namespace {

// host_or_path is compared with host for TCP rows and with socket_path for socket rows. The port
// of a socket row is just a filler and is not compared.
struct Good {
  const char* text;
  Url::Transport transport;
  std::string host_or_path;
  std::uint16_t port;
  std::int64_t db;
  std::optional<std::string> user;
  std::optional<std::string> password;
};

TEST(ValkeyUrl, ParsesTheAcceptedForms) {
  using T = Url::Transport;
  // Absent parts take defaults: port 6379, also after a bare colon, and database 0. An empty user
  // before the colon counts as no user, not as an empty name. Escapes are decoded after splitting,
  // so p%40ss%3Aw becomes p@ss:w without its @ or colon acting as a separator.
  const Good cases[] = {
      {"redis://127.0.0.1", T::tcp, "127.0.0.1", 6379, 0, {}, {}},
      {"redis://127.0.0.1:6379/", T::tcp, "127.0.0.1", 6379, 0, {}, {}},
      {"redis://cache.internal:6380/3", T::tcp, "cache.internal", 6380, 3, {}, {}},
      {"redis://:s3cret@h", T::tcp, "h", 6379, 0, {}, "s3cret"},
      {"redis://alice:p%40ss%3Aw@h:1/2", T::tcp, "h", 1, 2, "alice", "p@ss:w"},
      {"redis://alice@h", T::tcp, "h", 6379, 0, "alice", {}},
      {"redis://[::1]:7000", T::tcp, "::1", 7000, 0, {}, {}},
      {"REDIS://h:", T::tcp, "h", 6379, 0, {}, {}},
      {"redis+unix:///run/valkey.sock", T::unix_socket, "/run/valkey.sock", 6379, 0, {}, {}},
      {"redis+unix:///run/v.sock?db=4&user=bob&pass=pw", T::unix_socket, "/run/v.sock", 6379, 4, "bob", "pw"},
      {"unix:///tmp/v.sock?pass=a%26b", T::unix_socket, "/tmp/v.sock", 6379, 0, {}, "a&b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = parse_url(c.text);
    ASSERT_TRUE(u) << u.error().message;
    EXPECT_EQ(u->transport, c.transport);
    EXPECT_EQ(c.transport == T::tcp ? u->host : u->socket_path, c.host_or_path);
    if (c.transport == T::tcp) EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->db, c.db);
    EXPECT_EQ(u->username, c.user);
    EXPECT_EQ(u->password, c.password);
  }
}

TEST(ValkeyUrl, RefusesTlsAndWhatDoesNotParse) {
  struct Bad {
    const char* text;
    const char* cause_contains;
  };
  // The fragments tell the causes apart, so a row refused for the wrong reason fails too.
  // "localhost:6379" counts as having the scheme localhost, hence its message; ports 0 and 70000
  // lie on either side of the valid 1 to 65535.
  const Bad cases[] = {
      {"rediss://h:6380", "TLS"},
      {"rediss://:pw@h", "TLS"},
      {"http://h", "unsupported scheme"},
      {"localhost:6379", "unsupported scheme"},
      {"", "not a URL"},
      {"not a url", "not a URL"},
      {"redis://", "missing host"},
      {"redis:///0", "missing host"},
      {"redis://h:0", "invalid port"},
      {"redis://h:70000", "invalid port"},
      {"redis://h/abc", "invalid database"},
      {"redis://h/-1", "invalid database"},
      {"redis://h/1/2", "invalid database"},
      {"redis+unix://", "missing socket path"},
      {"redis+unix://host/path", "takes no host"},
      {"unix:///tmp/v.sock?db=x", "invalid database"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = parse_url(c.text);
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().kind, Error::Kind::invalid_url);
    EXPECT_NE(u.error().message.find(c.cause_contains), std::string::npos) << u.error().message;
  }
}

// Each refused input carries the password but breaks on something else, such as port 99999,
// database "db" or the missing host, so several error paths are covered.
TEST(ValkeyUrl, NeverShowsThePassword) {
  // Errors never echo the input.
  for (const char* text : {"redis://:hunter2@h:99999", "redis://u:hunter2@h/db", "rediss://u:hunter2@h",
                           "redis://u:hunter2@", "unix:///s?pass=hunter2&db=z"}) {
    SCOPED_TRACE(text);
    auto u = parse_url(text);
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().message.find("hunter2"), std::string::npos) << u.error().message;
  }
  // The printable form masks it.
  auto tcp = parse_url("redis://alice:hunter2@h:6380/5");
  ASSERT_TRUE(tcp);
  EXPECT_EQ(tcp->redacted(), "redis://alice:***@h:6380/5");
  auto unix_url = parse_url("redis+unix:///s.sock?pass=hunter2");
  ASSERT_TRUE(unix_url);
  EXPECT_EQ(unix_url->redacted(), "redis+unix:///s.sock?pass=***");
  // The printable form writes out the default port and puts the brackets back around an IPv6 host,
  // but leaves out database 0.
  auto plain = parse_url("redis://[::1]");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->redacted(), "redis://[::1]:6379");
}

TEST(ValkeyUrl, DefaultUrlParses) {
  auto u = parse_url(kDefaultUrl);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->host, "127.0.0.1");
  EXPECT_EQ(u->port, 6379);
}

}  // namespace
}  // namespace davrel::valkey
