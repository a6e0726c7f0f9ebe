#include <gtest/gtest.h>

#include <string_view>

#include "common/host.hpp"

using namespace davrel;

TEST(Host, SubdomainSuffix) {
  struct C {
    std::string_view host, domain;
    bool under;
  } cases[] = {
      {"a.davrel.chat", "davrel.chat", true},
      {"x.y.davrel.chat", "davrel.chat", true},
      {".davrel.chat", "davrel.chat", true},  // the dot alone is enough; callers check the host's shape
      {"davrel.chat", "davrel.chat", false},  // the domain itself is not its own sub-domain
      {"evildavrel.chat", "davrel.chat", false},
      {"a.davrel.chat.evil.net", "davrel.chat", false},
      {"a.DAVREL.chat", "davrel.chat", false},  // byte for byte
      {"a.davrel.chat", "", false},             // an unset domain matches nothing
      {"x.", "", false},
      {"", "davrel.chat", false},
      {"chat", "davrel.chat", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_subdomain_of(c.host, c.domain), c.under) << c.host << " / " << c.domain;
}
