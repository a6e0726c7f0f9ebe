#include "pg/socket_bytes.hpp"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstddef>

namespace davrel::pg::detail {

std::optional<std::uint64_t> tcp_bytes_received(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return std::nullopt;
  // An older kernel fills less of the structure.
  if (len < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) return std::nullopt;
  return info.tcpi_bytes_received;
}

std::optional<std::uint64_t> tcp_bytes_read(int fd) {
  auto received = tcp_bytes_received(fd);
  int unread = 0;
  if (!received || ::ioctl(fd, SIOCINQ, &unread) != 0 || unread < 0) return std::nullopt;
  return *received - static_cast<std::uint64_t>(unread);
}

}  // namespace davrel::pg::detail
