#include <gtest/gtest.h>

#include "common/time.hpp"
#include "common/uuid.hpp"

using namespace davrel;
using namespace std::chrono;

TEST(Rfc3339, FractionDigitsFollowPrecision) {
  Timestamp base = sys_days{2026y / April / 1};
  struct Case {
    nanoseconds add;
    const char* text;
  } cases[] = {
      {0ns, "2026-04-01T00:00:00Z"},
      {500ms, "2026-04-01T00:00:00.500Z"},
      {123456us, "2026-04-01T00:00:00.123456Z"},
      {1ns, "2026-04-01T00:00:00.000000001Z"},
      {hours{13} + minutes{5} + seconds{9} + 10us, "2026-04-01T13:05:09.000010Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339(base + c.add), c.text);
    auto back = parse_rfc3339(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, base + c.add);
  }
}

TEST(Rfc3339, OffsetFormAndParsing) {
  Timestamp t = sys_days{2026y / December / 13} + hours{14} + 250ms;
  EXPECT_EQ(format_rfc3339_offset(t), "2026-12-13T14:00:00.250+00:00");
  EXPECT_EQ(format_rfc3339_offset(sys_days{2026y / December / 13}), "2026-12-13T00:00:00+00:00");
  EXPECT_EQ(parse_rfc3339("2026-12-13T16:00:00.25+02:00"), t);
  for (const char* bad : {"", "2026-12-13", "2026-13-01T00:00:00Z", "2026-02-30T00:00:00Z", "2026-12-13T00:00:00",
                          "2026-12-13T00:00:00Zjunk", "2026-12-13T24:00:00Z", "2026-12-13T00:00:00.Z"}) {
    EXPECT_FALSE(parse_rfc3339(bad)) << bad;
  }
}

TEST(Uuid, ParseFormsAndLowerCaseOutput) {
  auto u = Uuid::parse("67E55044-10B1-426F-9247-BB680E5FE0C8");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->to_string(), "67e55044-10b1-426f-9247-bb680e5fe0c8");
  EXPECT_EQ(Uuid::parse("67e5504410b1426f9247bb680e5fe0c8"), u);
  EXPECT_EQ(Uuid::parse("{67e55044-10b1-426f-9247-bb680e5fe0c8}"), u);
  EXPECT_EQ(Uuid::parse("urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"), u);
  for (const char* bad : {"", "posts", "67e55044-10b1-426f-9247-bb680e5fe0c", "67e55044x10b1-426f-9247-bb680e5fe0c8",
                          "g7e55044-10b1-426f-9247-bb680e5fe0c8"}) {
    EXPECT_FALSE(Uuid::parse(bad)) << bad;
  }
}

TEST(Uuid, RandomV4HasVersionAndVariant) {
  auto a = Uuid::random_v4(), b = Uuid::random_v4();
  EXPECT_NE(a, b);
  EXPECT_EQ(a.bytes()[6] >> 4, 4);
  EXPECT_EQ(a.bytes()[8] & 0xC0, 0x80);
}
