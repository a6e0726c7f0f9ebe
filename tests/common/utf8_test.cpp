#include <gtest/gtest.h>

#include <string>

#include "common/utf8.hpp"

using namespace davrel;

TEST(Utf8, NextDecodesOneCodePointOrTheMaximalInvalidSubpart) {
  struct C {
    std::string in;
    char32_t value;
    std::size_t size;
    bool valid;
  } cases[] = {
      {"a", U'a', 1, true},
      {"\xC3\xA9", U'\u00E9', 2, true},
      {"\xE2\x9C\x93", U'\u2713', 3, true},
      {"\xF0\x9F\x98\x80", U'\U0001F600', 4, true},
      {"\xF4\x8F\xBF\xBF", U'\U0010FFFF', 4, true},
      {"\x80", U'\uFFFD', 1, false},              // a lone continuation byte
      {"\xC0\x80", U'\uFFFD', 1, false},          // overlong lead
      {"\xE0\x80\x80", U'\uFFFD', 1, false},      // overlong three-byte form
      {"\xED\xA0\x80", U'\uFFFD', 1, false},      // UTF-16 surrogate
      {"\xF4\x90\x80\x80", U'\uFFFD', 1, false},  // above U+10FFFF
      {"\xF5\x80\x80\x80", U'\uFFFD', 1, false},
      {"\xE2\x9C", U'\uFFFD', 2, false},          // truncated
      {"\xF0\x9F\x98" "a", U'\uFFFD', 3, false},  // cut short by ASCII
  };
  for (const auto& c : cases) {
    auto cp = utf8::next(c.in, 0);
    EXPECT_EQ(cp.value, c.value) << c.in;
    EXPECT_EQ(cp.size, c.size) << c.in;
    EXPECT_EQ(cp.valid, c.valid) << c.in;
  }
}

TEST(Utf8, ValidityAndLossyConversion) {
  struct C {
    std::string in, lossy;
  } cases[] = {
      {"plain é ✓ 😀", "plain é ✓ 😀"},
      {"", ""},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x9C", "\xEF\xBF\xBD"},  // a truncated sequence: one replacement
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate: each byte
      {"\xF0\x9F\x98" "x\xC3", "\xEF\xBF\xBD" "x\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8::to_lossy(c.in), c.lossy) << c.in;
    EXPECT_EQ(utf8::is_valid(c.in), c.in == c.lossy) << c.in;
  }
}

TEST(Utf8, AppendEncodesEveryLength) {
  for (char32_t cp : {U'\u0000', U'\u007F', U'\u0080', U'\u07FF', U'\u0800', U'\uFFFF', U'\U00010000', U'\U0010FFFF'}) {
    std::string s;
    utf8::append(s, cp);
    auto back = utf8::next(s, 0);
    EXPECT_TRUE(back.valid) << static_cast<uint32_t>(cp);
    EXPECT_EQ(back.value, cp);
    EXPECT_EQ(back.size, s.size());
  }
}
