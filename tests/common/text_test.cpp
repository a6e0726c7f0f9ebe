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

TEST(Text, ClipEndsBetweenSequences) {
  const std::string e_acute = "\xC3\xA9", euro = "\xE2\x82\xAC", emoji = "\xF0\x9F\x98\x80";
  struct C {
    std::string in;
    std::size_t max;
    std::string out;
  } cases[] = {
      {"abc", 3, "abc"},
      {"abcd", 3, "abc"},
      {"a" + e_acute, 2, "a"},               // the cut falls inside a two-byte letter
      {"a" + e_acute, 3, "a" + e_acute},
      {euro + euro, 5, euro},                // inside the second three-byte sign
      {emoji, 3, ""},                        // inside the only four-byte sequence
      {"ab" + emoji + "c", 6, "ab" + emoji},
      {"", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(text::clip(c.in, c.max), c.out) << c.in << " / " << c.max;
}
