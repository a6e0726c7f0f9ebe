#pragma once
// Redis-protocol connection URLs:
//   redis://[[user]:password@]host[:port][/db]
//   redis+unix:///path/to/socket[?db=N&user=U&pass=P]   (also unix://)
// TLS (rediss://) is not supported and refused.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "valkey/error.hpp"

namespace davrel::valkey {

inline constexpr std::uint16_t kDefaultPort = 6379;
inline constexpr std::string_view kDefaultUrl = "redis://127.0.0.1:6379";

struct Url {
  enum class Transport { tcp, unix_socket };
  Transport transport = Transport::tcp;
  std::string host;  // tcp: name or address (IPv6 without brackets)
  std::uint16_t port = kDefaultPort;
  std::string socket_path;  // unix_socket
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::int64_t db = 0;

  // A printable form with the password replaced by "***": the only form of
  // the URL that may appear in a log line or an error text.
  std::string redacted() const;
};

// The error's message is the cause only (the caller adds its own prefix); it
// never repeats the input, which may hold a password.
Result<Url, Error> parse_url(std::string_view text);

}  // namespace davrel::valkey
