// The count of bytes read from a TCP socket, taken while its peer keeps
// sending: it must be what was read, never bytes still arriving.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "pg/socket_bytes.hpp"

namespace davrel::pg::detail {
namespace {

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

TEST(SocketBytes, ReadCountIsExactWhileThePeerKeepsSending) {
  Fd listener(::socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_GE(listener.fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener.fd, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  Fd reader(::socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_EQ(::connect(reader.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  Fd writer(::accept(listener.fd, nullptr, nullptr));
  ASSERT_GE(writer.fd, 0);

  // Small segments keep arriving between any two calls the reader makes.
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    std::vector<char> chunk(1024, 'x');
    while (!stop.load(std::memory_order_relaxed))
      if (::send(writer.fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) break;
  });
  // However the test ends: a send blocked on a full buffer fails once its
  // own socket is shut.
  struct Join {
    std::atomic<bool>& stop;
    int fd;
    std::thread& t;
    ~Join() {
      stop = true;
      ::shutdown(fd, SHUT_RDWR);
      t.join();
    }
  } join{stop, writer.fd, sender};

  std::uint64_t read_so_far = 0;
  std::vector<char> buf(4096);
  int wrong = 0;
  std::uint64_t first_wrong = 0;
  std::uint64_t first_wrong_read = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  while (std::chrono::steady_clock::now() < until) {
    const auto n = ::recv(reader.fd, buf.data(), buf.size(), 0);
    ASSERT_GT(n, 0);
    read_so_far += static_cast<std::uint64_t>(n);
    auto counted = tcp_bytes_read(reader.fd);
    ASSERT_TRUE(counted.has_value());
    if (*counted != read_so_far && wrong++ == 0) {
      first_wrong = *counted;
      first_wrong_read = read_so_far;
    }
  }
  EXPECT_EQ(wrong, 0) << "first wrong count: " << first_wrong << " after reading " << first_wrong_read;
}

}  // namespace
}  // namespace davrel::pg::detail
