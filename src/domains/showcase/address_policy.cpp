/*
 * Decides whether an address may be used: it is refused when it lies in a built-in internal range,
 * unless a configured network contains it. A setting is parsed once into the list of allowed
 * networks; each socket address is then converted, compared with that list and, failing a match,
 * with the internal ranges. An IPv6 address that carries an IPv4 address is judged by the inner
 * one, so an internal host cannot be reached by writing it in another form.
 */
#include "domains/showcase/address_policy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <cstring>

namespace davrel::showcase {

namespace {

bool prefix_matches(const std::uint8_t* a, const std::uint8_t* b, int bits) {
  int whole = bits / 8;
  if (std::memcmp(a, b, static_cast<size_t>(whole)) != 0) return false;
  int rest = bits % 8;
  // Also keeps a full /128 from reading a seventeenth byte.
  if (rest == 0) return true;
  std::uint8_t mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  IpAddress r;
  r.bytes = {a, b, c, d};
  return r;
}

// The IPv4 address an IPv6 address stands for, when it is one of the forms
// that carry one.
bool embedded_v4(const IpAddress& a, IpAddress& out) {
  const auto& b = a.bytes;
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  static constexpr std::uint8_t kNat64[12] = {0, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0};
  if (std::memcmp(b.data(), kMapped, 12) == 0 || std::memcmp(b.data(), kNat64, 12) == 0) {
    out = v4(b[12], b[13], b[14], b[15]);
    return true;
  }
  // The IPv4 address follows the 2002 prefix directly: 2002:0a00:0001:: carries 10.0.0.1.
  if (b[0] == 0x20 && b[1] == 0x02) {  // 6to4
    out = v4(b[2], b[3], b[4], b[5]);
    return true;
  }
  return false;
}

struct Range {
  IpAddress base;
  int prefix;
};

// Takes just the leading bytes; the prefix length beside it says how many bits count.
IpAddress v6(std::initializer_list<std::uint8_t> head) {
  IpAddress r;
  r.v4 = false;
  size_t i = 0;
  for (auto x : head) r.bytes[i++] = x;
  return r;
}

const std::vector<Range>& internal_v4() {
  static const std::vector<Range> r = {
      {v4(0, 0, 0, 0), 8},        {v4(10, 0, 0, 0), 8},      {v4(100, 64, 0, 0), 10},  {v4(127, 0, 0, 0), 8},
      {v4(169, 254, 0, 0), 16},   {v4(172, 16, 0, 0), 12},   {v4(192, 0, 0, 0), 24},   {v4(192, 0, 2, 0), 24},
      {v4(192, 88, 99, 0), 24},   {v4(192, 168, 0, 0), 16},  {v4(198, 18, 0, 0), 15},  {v4(198, 51, 100, 0), 24},
      {v4(203, 0, 113, 0), 24},   {v4(224, 0, 0, 0), 4},     {v4(240, 0, 0, 0), 4},
  };
  return r;
}

const std::vector<Range>& internal_v6() {
  static const std::vector<Range> r = {
      {v6({}), 96},                          // unspecified, loopback, IPv4-compatible (deprecated)
      {v6({0, 0x64, 0xFF, 0x9B, 0, 1}), 48},  // local-use NAT64
      {v6({0x01, 0x00}), 64},                // discard-only
      {v6({0x20, 0x01, 0x00, 0x00}), 23},    // IETF protocol assignments (Teredo among them)
      {v6({0x20, 0x01, 0x0D, 0xB8}), 32},    // documentation
      {v6({0x3F, 0xFF}), 20},                // documentation
      {v6({0xFC}), 7},                       // unique local
      {v6({0xFE, 0x80}), 10},                // link-local
      {v6({0xFE, 0xC0}), 10},                // site-local (deprecated)
      {v6({0xFF}), 8},                       // multicast
  };
  return r;
}

}  // namespace

bool IpNetwork::contains(const IpAddress& a) const {
  // The families are kept apart, since the bytes of an IPv4 base could equal the start of an IPv6
  // address.
  if (a.v4 != base.v4) return false;
  return prefix_matches(a.bytes.data(), base.bytes.data(), prefix);
}

Result<IpNetwork, std::string> parse_network(std::string_view text) {
  std::string t(text);
  // Minus one marks a text without a slash, which then means a single host: /32 or /128.
  int prefix = -1;
  if (auto slash = t.find('/'); slash != std::string::npos) {
    std::string bits = t.substr(slash + 1);
    t.resize(slash);
    // Digits only and at most three of them, so atoi cannot meet a sign or overflow; 999 gets
    // through here and fails the range check below.
    if (bits.empty() || bits.size() > 3 || bits.find_first_not_of("0123456789") != std::string::npos)
      return unexpected("invalid network \"" + std::string(text) + "\"");
    prefix = std::atoi(bits.c_str());
  }
  IpNetwork n;
  if (inet_pton(AF_INET, t.c_str(), n.base.bytes.data()) == 1) {
    n.base.v4 = true;
    n.prefix = prefix < 0 ? 32 : prefix;
    if (n.prefix > 32) return unexpected("invalid network \"" + std::string(text) + "\"");
  } else if (inet_pton(AF_INET6, t.c_str(), n.base.bytes.data()) == 1) {
    n.base.v4 = false;
    n.prefix = prefix < 0 ? 128 : prefix;
    if (n.prefix > 128) return unexpected("invalid network \"" + std::string(text) + "\"");
  } else {
    return unexpected("invalid network \"" + std::string(text) + "\"");
  }
  return n;
}

Result<AddressPolicy, std::string> AddressPolicy::parse(std::string_view list) {
  std::vector<IpNetwork> nets;
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    // Empty items are skipped, so a trailing comma does no harm.
    if (item.empty()) continue;
    auto n = parse_network(item);
    // One malformed item fails the whole list, including the networks already read.
    if (!n) return unexpected(std::move(n).error());
    nets.push_back(*n);
  }
  return AddressPolicy(std::move(nets));
}

AddressPolicy AddressPolicy::from_setting(const std::optional<std::string>& list) {
  if (!list) return {};
  auto p = parse(*list);
  if (!p) {
    spdlog::error("LINK_PREVIEW_ALLOW_NETWORKS ignored: {}", p.error());
    // A bad setting falls back to no exceptions at all, the strictest policy, and the process
    // carries on.
    return {};
  }
  return std::move(*p);
}

bool is_internal(const IpAddress& a) {
  IpAddress inner;
  // The recursion goes one level deep, because the inner address is IPv4.
  if (!a.v4 && embedded_v4(a, inner)) return is_internal(inner);
  for (const auto& r : a.v4 ? internal_v4() : internal_v6())
    if (prefix_matches(a.bytes.data(), r.base.bytes.data(), r.prefix)) return true;
  return false;
}

bool AddressPolicy::permits(const IpAddress& a) const {
  IpAddress inner;
  const IpAddress& judged = (!a.v4 && embedded_v4(a, inner)) ? inner : a;
  for (const auto& n : allowed_)
    if (n.contains(a) || n.contains(judged)) return true;
  return !is_internal(a);
}

bool AddressPolicy::permits(const sockaddr* sa) const {
  if (!sa) return false;
  IpAddress a;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    a.v4 = true;
    // Both sides are in network byte order, so the bytes are copied unchanged; the port plays no
    // part.
    std::memcpy(a.bytes.data(), &in->sin_addr, 4);
  } else if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    a.v4 = false;
    std::memcpy(a.bytes.data(), &in6->sin6_addr, 16);
  } else {
    // A family other than these two is refused.
    return false;
  }
  return permits(a);
}

}  // namespace davrel::showcase
