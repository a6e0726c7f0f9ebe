#include <gtest/gtest.h>

#include <string>

#include "common/text.hpp"

using namespace davrel;

TEST(Text, TrimWhiteSpace) {
  struct C {
    std::string in, out;
  } cases[] = {
      {"  ann  ", "ann"},
      {"\t\n ann\r", "ann"},
      {"\u00a0\u2003ann b\u3000\u2029", "ann b"},  // no-break, em and ideographic spaces, paragraph separator
      {"\u200bann", "\u200bann"},                   // ZERO WIDTH SPACE is not White_Space
      {"   ", ""},
      {"", ""},
      {"\xC3 a \xC3", "\xC3 a \xC3"},  // broken sequences are not white space and stay
  };
  for (const auto& c : cases) EXPECT_EQ(text::trim_white_space(c.in), c.out) << c.in;
}
