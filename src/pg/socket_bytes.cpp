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
  // The two counts are read apart, and bytes keep arriving between them: a
  // segment landing after the count of received bytes but before the count
  // of unread ones is subtracted as unread without having been counted as
  // received, so the bytes read come out short by it, and a long answer
  // measured from there counts it twice. Only this thread reads the socket,
  // so the pair is consistent when the received count is the same on both
  // sides of the unread one.
  constexpr int kTries = 8;
  auto before = tcp_bytes_received(fd);
  if (!before) return std::nullopt;
  for (int attempt = 1;; ++attempt) {
    int unread = 0;
    if (::ioctl(fd, SIOCINQ, &unread) != 0 || unread < 0) return std::nullopt;
    auto after = tcp_bytes_received(fd);
    if (!after) return std::nullopt;
    // Still arriving after several tries: the later count errs the other
    // way (what arrived after the unread count is taken as read, and goes
    // uncounted), and never counts a byte twice.
    if (*after == *before || attempt == kTries) return *after - static_cast<std::uint64_t>(unread);
    before = after;
  }
}

}  // namespace davrel::pg::detail
