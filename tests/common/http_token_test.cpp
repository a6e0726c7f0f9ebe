#include <gtest/gtest.h>

#include <string>

#include "common/http_token.hpp"

using namespace davrel;

TEST(HttpToken, TcharIsVisibleAsciiOtherThanTheDelimiters) {
  const std::string delimiters = "(),/:;<=>?@[\\]{}\"";
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const bool visible = b > 0x20 && b < 0x7F;
    const bool expected = visible && delimiters.find(c) == std::string::npos;
    EXPECT_EQ(http_token::is_tchar(c), expected) << b;
  }
}

TEST(HttpToken, TokensAndOptionalWhiteSpace) {
  struct C {
    std::string in;
    bool token;
    std::string trimmed;
  } cases[] = {
      {"form-data", true, "form-data"},
      {"x!#$%&'*+-.^_`|~9", true, "x!#$%&'*+-.^_`|~9"},
      {"", false, ""},
      {"a b", false, "a b"},
      {" \tname\t ", false, "name"},
      {"na\"me", false, "na\"me"},
      {"caf\xC3\xA9", false, "caf\xC3\xA9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http_token::is_token(c.in), c.token) << c.in;
    EXPECT_EQ(http_token::trim_ows(c.in), c.trimmed) << c.in;
  }
}
