#pragma once
#include <chrono>
#include <cstdint>

namespace davrel::pg::detail {

// A pool connection held for a client since a moment (pg/fair_line.hpp);
// `counted` false for one the line never handed out (opened at start-up,
// or a dead slot).
struct ConnectionUse {
  std::uint64_t client = 0;
  std::chrono::steady_clock::time_point since{};
  bool counted = false;
};

}  // namespace davrel::pg::detail
