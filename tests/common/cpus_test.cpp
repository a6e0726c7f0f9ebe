// The CPUs the process may use: its affinity mask, capped by the cgroup's
// quota.
#include <gtest/gtest.h>

#include "common/cpus.hpp"

namespace davrel::cpus {
namespace {

TEST(Cpus, QuotaOfCpuMax) {
  struct Case {
    const char* text;
    std::optional<std::size_t> cpus;
  };
  const Case cases[] = {
      {"max 100000\n", std::nullopt},   // unlimited
      {"200000 100000\n", 2},           // two CPUs
      {"150000 100000", 2},             // one and a half: rounded up
      {"50000 100000", 1},              // half of one: at least one
      {"100000 0", std::nullopt},       // no period: unreadable
      {"", std::nullopt},               // no file
      {"abc 100000", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(quota_of(c.text), c.cpus) << c.text;
}

}  // namespace
}  // namespace davrel::cpus
