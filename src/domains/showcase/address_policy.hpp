#pragma once
// Which addresses a server-side fetch of a user-given URL may connect to.
// Every address the fetch is about to open a socket to is judged here, after
// name resolution and on every redirect, so neither a name that resolves to
// an internal address nor a redirect reaches one.
//
// Refused: loopback, private (RFC 1918, unique local), link-local, CGNAT,
// documentation, benchmarking, multicast, reserved and unspecified ranges.
// IPv4-mapped, NAT64 (64:ff9b::/96) and 6to4 (2002::/16) IPv6 addresses are
// judged by the IPv4 address they carry. Networks on the allow list
// (LINK_PREVIEW_ALLOW_NETWORKS) are permitted whatever their range.
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace davrel::showcase {

// An address family and its 4 or 16 bytes.
struct IpAddress {
  bool v4 = true;
  std::array<std::uint8_t, 16> bytes{};  // v4: the first four
};

struct IpNetwork {
  IpAddress base;
  int prefix = 0;
  bool contains(const IpAddress& a) const;
};

// "10.0.0.0/8", "::1/128", or a bare address (a single host). The error
// names the bad entry.
Result<IpNetwork, std::string> parse_network(std::string_view text);

class AddressPolicy {
 public:
  AddressPolicy() = default;
  explicit AddressPolicy(std::vector<IpNetwork> allowed) : allowed_(std::move(allowed)) {}

  // A comma-separated list of networks; blanks around entries are ignored,
  // an empty text is an empty list. The error names the first bad entry.
  static Result<AddressPolicy, std::string> parse(std::string_view list);
  // The LINK_PREVIEW_ALLOW_NETWORKS setting; unset means no exemption. An
  // invalid list is logged and ignored as a whole (the safe form stays).
  static AddressPolicy from_setting(const std::optional<std::string>& list);

  bool permits(const IpAddress& a) const;
  // AF_INET / AF_INET6 socket addresses; any other family is refused.
  bool permits(const sockaddr* sa) const;

 private:
  std::vector<IpNetwork> allowed_;
};

// True when the address lies in a range no user-given fetch may reach (the
// embedded IPv4 address of mapped, NAT64 and 6to4 forms is judged).
bool is_internal(const IpAddress& a);

}  // namespace davrel::showcase
