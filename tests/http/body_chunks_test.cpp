// A request body as it is read: fixed pieces that follow the bytes, put
// together once into a string of exactly its size.
#include "http/body_chunks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace davrel::http {
namespace {

constexpr std::size_t kPiece = BodyPieces::kPiece;

TEST(BodyPieces, HoldOnlyThePiecesTheBytesNeedAndComeOutWholeAtTheirSize) {
  // Reads of the sizes a socket hands over, across and on piece edges.
  const std::vector<std::vector<std::size_t>> cases = {
      {1}, {kPiece}, {kPiece - 1, 1, 1}, {kPiece + 1}, {3, kPiece, 5 * kPiece + 7}, std::vector<std::size_t>(1000, 333),
  };
  for (const auto& reads : cases) {
    BodyPieces body;
    std::string expected;
    for (const auto n : reads) {
      std::string bytes(n, '\0');
      for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>('a' + (expected.size() + i) % 23);
      body.append(bytes.data(), bytes.size());
      expected += bytes;
      // Never a piece ahead of the bytes.
      EXPECT_EQ(body.held(), (expected.size() + kPiece - 1) / kPiece * kPiece) << expected.size();
    }
    EXPECT_EQ(body.size(), expected.size());
    const std::string whole = body.take();
    EXPECT_EQ(whole, expected);
    // Exactly its size (or the string's own inline room, for a short one).
    EXPECT_EQ(whole.capacity(), std::max(whole.size(), std::string().capacity()));
    EXPECT_EQ(body.size(), 0u);
    EXPECT_EQ(body.held(), 0u);
  }
  BodyPieces none;
  EXPECT_EQ(none.take(), "");
}

}  // namespace
}  // namespace davrel::http
