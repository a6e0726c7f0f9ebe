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
// Of those, the bytes read from the socket so far (what it has received,
// less what waits unread in its buffer).
std::optional<std::uint64_t> tcp_bytes_read(int fd);

}  // namespace davrel::pg::detail
