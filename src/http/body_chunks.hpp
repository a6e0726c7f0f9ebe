#pragma once
// A request body while it is read: pieces of one fixed size, each allocated
// when the first byte for it comes. Nothing is reserved ahead of the bytes
// (a client that declares 2 MiB and sends a byte holds one piece) and
// nothing is copied to grow, so memory follows the bytes read: a body holds
// at most one partly filled piece more than its bytes, and pieces of one
// size freed by one body are reused by the next without fragmenting the
// heap. Once the body is whole it becomes one string of exactly its size
// (`take`), the form handlers read.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace davrel::http {

class BodyPieces {
 public:
  static constexpr std::size_t kPiece = 16 * 1024;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Bytes held, whole pieces counted (what the body costs in memory).
  std::size_t held() const { return pieces_.size() * kPiece; }

  void append(const char* data, std::size_t n) {
    while (n > 0) {
      const std::size_t at = size_ % kPiece;
      if (size_ == pieces_.size() * kPiece) pieces_.emplace_back(new char[kPiece]);  // all full
      const std::size_t k = std::min(n, kPiece - at);
      std::memcpy(pieces_.back().get() + at, data, k);
      size_ += k;
      data += k;
      n -= k;
    }
  }

  // The whole body as one string of exactly its size; the pieces go as they
  // are copied.
  std::string take() {
    std::string out;
    out.reserve(size_);
    std::size_t left = size_;
    for (auto& p : pieces_) {
      const std::size_t k = std::min(left, kPiece);
      out.append(p.get(), k);
      left -= k;
      p.reset();
    }
    clear();
    return out;
  }

  void clear() {
    std::vector<std::unique_ptr<char[]>>().swap(pieces_);
    size_ = 0;
  }

 private:
  std::vector<std::unique_ptr<char[]>> pieces_;
  std::size_t size_ = 0;
};

}  // namespace davrel::http
