#pragma once
// SipHash-2-4 under a key drawn at process start: a 64-bit name for text a
// client chooses (its address, its account) that the client cannot aim at
// another's. Two keys meet only by chance (one in 2^64 per pair), never by
// choice, so tables that compare these numbers in place of the text (the
// database pool's line) stay apart per client.
#include <cstdint>
#include <string_view>

namespace davrel {

struct SipKey {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
};

// SipHash-2-4 of `text` under `key`.
std::uint64_t siphash24(const SipKey& key, std::string_view text) noexcept;

// Under the process's own key, random and drawn once.
std::uint64_t keyed_hash(std::string_view text) noexcept;

}  // namespace davrel
