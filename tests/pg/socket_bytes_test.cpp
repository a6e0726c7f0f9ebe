// The count of bytes read from a TCP socket, taken while its peer keeps
// sending: it must be what was read, never bytes still arriving.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "pg/socket_bytes.hpp"

namespace davrel::pg::detail {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

TEST(SocketBytes, ReadCountIsExactWhileThePeerKeepsSending) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket reader(io);
  tcp::socket writer(io);
  reader.connect(acceptor.local_endpoint());
  acceptor.accept(writer);

  // Small segments keep arriving between any two calls the reader makes.
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    std::vector<char> chunk(1024, 'x');
    boost::system::error_code ec;
    while (!ec && !stop.load(std::memory_order_relaxed)) asio::write(writer, asio::buffer(chunk), ec);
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
  } join{stop, writer.native_handle(), sender};

  std::uint64_t read_so_far = 0;
  std::vector<char> buf(4096);
  int wrong = 0;
  std::uint64_t first_wrong = 0;
  std::uint64_t first_wrong_read = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  while (std::chrono::steady_clock::now() < until) {
    boost::system::error_code ec;
    read_so_far += reader.read_some(asio::buffer(buf), ec);
    ASSERT_FALSE(ec) << ec.message();
    auto counted = tcp_bytes_read(reader.native_handle());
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
