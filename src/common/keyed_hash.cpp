/*
 * Feeds text to the hash state in 8-byte words, then a final word holding the tail and the length,
 * and folds the four state words into one result. The process-wide variant does the same under a
 * key drawn on first use, so its values can be compared only within one process.
 */
#include "common/keyed_hash.hpp"

#include <openssl/rand.h>

#include <bit>
#include <cstring>
#include <random>

namespace davrel {

namespace {

// Assembles the bytes as little-endian whatever the host's byte order, as SipHash requires.
std::uint64_t load64(const unsigned char* p) noexcept {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

struct State {
  std::uint64_t v0, v1, v2, v3;
  void round() noexcept {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
  void absorb(std::uint64_t m) noexcept {
    v3 ^= m;
    // Two rounds per word here and four at the end are the 2 and 4 of SipHash-2-4.
    round();
    round();
    v0 ^= m;
  }
};

SipKey draw_key() {
  SipKey k;
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) == 1) {
    k.k0 = load64(bytes);
    k.k1 = load64(bytes + 8);
    return k;
  }
  std::random_device rd;
  k.k0 = (std::uint64_t{rd()} << 32) ^ rd();
  k.k1 = (std::uint64_t{rd()} << 32) ^ rd();
  return k;
}

}  // namespace

std::uint64_t siphash24(const SipKey& key, std::string_view text) noexcept {
  State s{key.k0 ^ 0x736f6d6570736575ULL, key.k1 ^ 0x646f72616e646f6dULL, key.k0 ^ 0x6c7967656e657261ULL,
          key.k1 ^ 0x7465646279746573ULL};
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  const std::size_t whole = n & ~std::size_t{7};
  for (std::size_t i = 0; i < whole; i += 8) s.absorb(load64(p + i));
  unsigned char last[8] = {};
  std::memcpy(last, p + whole, n - whole);
  // The low byte of the length keeps zero fill from making "a" and "a\0" the same word.
  last[7] = static_cast<unsigned char>(n);
  s.absorb(load64(last));
  s.v2 ^= 0xff;
  for (int i = 0; i < 4; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint64_t keyed_hash(std::string_view text) noexcept {
  // A function-local static is initialised once, even when several threads make the first call
  // together.
  static const SipKey key = draw_key();
  return siphash24(key, text);
}

}  // namespace davrel
