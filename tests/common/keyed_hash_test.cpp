#include "common/keyed_hash.hpp"

#include <gtest/gtest.h>

#include <string>

namespace davrel {
namespace {

// The reference vectors of SipHash-2-4: key 00 01 … 0f, messages 00 01 … (n-1).
TEST(KeyedHash, MatchesTheReferenceVectors) {
  const SipKey key{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
  std::string msg;
  for (int i = 0; i < 15; ++i) msg.push_back(static_cast<char>(i));
  EXPECT_EQ(siphash24(key, ""), 0x726fdb47dd0e0e31ULL);
  EXPECT_EQ(siphash24(key, std::string_view(msg).substr(0, 8)), 0x93f5f5799a932462ULL);
  EXPECT_EQ(siphash24(key, msg), 0xa129ca6149be45e5ULL);
}

TEST(KeyedHash, TheProcessKeyIsStableAndNotTheZeroKey) {
  EXPECT_EQ(keyed_hash("account:1"), keyed_hash("account:1"));
  EXPECT_NE(keyed_hash("account:1"), keyed_hash("account:2"));
  EXPECT_NE(keyed_hash("10.0.0.1"), siphash24(SipKey{}, "10.0.0.1"));
}

}  // namespace
}  // namespace davrel
