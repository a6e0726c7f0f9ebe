#pragma once
// A plain blocking client for tests that drive a server process over
// loopback: HTTP/1.1 answers with a content-length, and WebSocket frames.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace davrel::test {

// A blocking loopback connection to a server under test, whose reads give
// up after `read_timeout`.
class LoopbackConn {
 public:
  explicit LoopbackConn(int port, std::chrono::seconds read_timeout = std::chrono::seconds(8)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    timeval tv{static_cast<time_t>(read_timeout.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~LoopbackConn() { ::close(fd_); }
  LoopbackConn(const LoopbackConn&) = delete;
  LoopbackConn& operator=(const LoopbackConn&) = delete;

  bool connected() const { return connected_; }
  // Every byte, or a failure of the calling test.
  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      ASSERT_GT(n, 0) << "send failed";
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Whether any byte comes within `wait`.
  bool hears_within(std::chrono::milliseconds wait) {
    if (!in_.empty()) return true;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
  }
  // Up to `n` more bytes into the buffer; false at the end of the stream,
  // on an error or when the read times out.
  bool fill() {
    char chunk[4096];
    auto n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      eof_ = n == 0;
      return false;
    }
    in_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  // One HTTP/1.1 answer with a content-length: head and body.
  std::optional<std::pair<std::string, std::string>> answer() {
    std::size_t end;
    while ((end = in_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return std::nullopt;
    std::string head = in_.substr(0, end + 4);
    auto at = head.find("content-length: ");
    std::size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
    while (in_.size() < end + 4 + length)
      if (!fill()) return std::nullopt;
    std::string body = in_.substr(end + 4, length);
    in_.erase(0, end + 4 + length);
    return std::make_pair(head, body);
  }
  // True when the server ends the connection with nothing more sent.
  bool closed_by_server() {
    while (fill()) {
    }
    return eof_ && in_.empty();
  }
  // One WebSocket frame from the server (never masked): opcode and payload.
  std::optional<std::pair<int, std::string>> frame() {
    auto need = [&](std::size_t n) {
      while (in_.size() < n)
        if (!fill()) return false;
      return true;
    };
    if (!need(2)) return std::nullopt;
    const int opcode = in_[0] & 0x0f;
    std::size_t length = static_cast<unsigned char>(in_[1]) & 0x7f;
    std::size_t header = 2;
    if (length == 126) {
      if (!need(4)) return std::nullopt;
      length = (static_cast<unsigned char>(in_[2]) << 8) | static_cast<unsigned char>(in_[3]);
      header = 4;
    } else if (length == 127) {
      return std::nullopt;  // nothing here sends that much
    }
    if (!need(header + length)) return std::nullopt;
    std::string payload = in_.substr(header, length);
    in_.erase(0, header + length);
    return std::make_pair(opcode, payload);
  }
  std::string& buffered() { return in_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  std::string in_;
};

}  // namespace davrel::test
