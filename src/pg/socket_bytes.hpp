#pragma once
// What the kernel has received on a TCP socket since it opened, read apart
// from the rest of the client: <linux/tcp.h> has the counter, and clashes
// with <netinet/tcp.h>, which Asio includes.
#include <cstdint>
#include <optional>

namespace davrel::pg::detail {

// None when `fd` is not a TCP socket (a Unix socket has no such counter) or
// the kernel does not say.
std::optional<std::uint64_t> tcp_bytes_received(int fd);

}  // namespace davrel::pg::detail
