// The pure rules behind vantle creation and moderation: names, slugs,
// channel templates, permission checks and the mute end time.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "domains/access/permissions.hpp"
#include "domains/vantles/community.hpp"
#include "domains/vantles/mute.hpp"
#include "domains/vantles/templates.hpp"

using namespace davrel;
using vantles::community::validate_name;
using vantles::community::validate_slug;

// Two measures are at work: whether a name is empty is judged after trimming white space, but its
// length is counted in bytes on the text as sent.
TEST(VantleRules, NameRule) {
  std::string two_byte_50, two_byte_51;
  // Each é takes two bytes in UTF-8, so 50 of them fill the limit of 100 bytes exactly and one
  // more exceeds it, though 51 characters would be far below a limit on characters.
  for (int i = 0; i < 50; ++i) two_byte_50 += "\xC3\xA9";  // é
  two_byte_51 = two_byte_50 + "\xC3\xA9";
  struct Case {
    std::string name;
    bool ok;
  };
  // The last two rows separate trimming from counting: 100 letters with a blank on either side are
  // 102 bytes and refused, while 98 letters with the same blanks are exactly 100 and accepted.
  const std::vector<Case> cases = {
      {"a", true},
      {"  a  ", true},
      {"", false},
      {"   ", false},
      {"\t\n\u00A0\u3000", false},  // Unicode white space only
      {"\u2003Name\u2003", true},   // em spaces trimmed for the test
      {std::string(100, 'a'), true},
      {std::string(101, 'a'), false},
      {two_byte_50, true},                         // 100 bytes
      {two_byte_51, false},                        // 102 bytes, 51 characters
      {" " + std::string(100, 'a') + " ", false},  // fits trimmed, not as sent
      {" " + std::string(98, 'a') + " ", true},
  };
  for (const auto& c : cases) {
    auto r = validate_name(c.name);
    EXPECT_EQ(r.has_value(), c.ok) << "name of " << c.name.size() << " bytes: \"" << c.name << "\"";
    if (!r) EXPECT_EQ(r.error(), "Name must be 1-100 characters");
  }
}

// The three rules are tested in a fixed order: length, then pattern, then consecutive hyphens. The
// first that fails supplies the message.
TEST(VantleRules, SlugRule) {
  const std::string length = "Slug must be 3-64 characters";
  const std::string pattern =
      "Slug must be lowercase, alphanumeric with hyphens only, cannot start or end with a hyphen";
  const std::string hyphens = "Slug cannot contain consecutive hyphens";
  struct Case {
    std::string slug;
    std::string error;  // empty: accepted
  };
  // Rows that break two rules show the order: the empty slug reports its length, and "---" reports
  // the pattern, not the repeated hyphens. "ab--c" begins and ends with a letter, so it passes the
  // pattern and reaches the last rule.
  const std::vector<Case> cases = {
      {"abc", ""},
      {"a-1-b", ""},
      {"my-vantle-2", ""},
      {std::string(64, 'a'), ""},
      {"ab", length},
      {"", length},
      {std::string(65, 'a'), length},
      {std::string(100, 'a'), length},
      {"-abc", pattern},
      {"abc-", pattern},
      {"aBc", pattern},
      {"a_c", pattern},
      {"a c", pattern},
      {"abc\n", pattern},                     // a trailing newline is not an end
      {" abc", pattern},                      // nothing is trimmed
      {"\xC3\xA9\xC3\xA9\xC3\xA9", pattern},  // three accented letters, 6 bytes
      {"ab--c", hyphens},
      {"---", pattern},
  };
  for (const auto& c : cases) {
    auto r = validate_slug(c.slug);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.slug << ": " << (r ? "" : r.error());
    } else {
      // ASSERT and not EXPECT: reading `error()` from an accepted slug would not be valid.
      ASSERT_FALSE(r.has_value()) << c.slug;
      EXPECT_EQ(r.error(), c.error) << c.slug;
    }
  }
}

// The vibe must match exactly. Another case, a leading blank or an empty string is not an error
// but falls back to the same channels as "community".
TEST(VantleRules, TemplatesByVibe) {
  using V = std::vector<std::string_view>;
  struct Case {
    std::string vibe;
    V text, voice, file;
  };
  const V def_text{"general", "announcements"}, def_voice{"Lobby"}, def_file{"shared"};
  const std::vector<Case> cases = {
      {"art", {"general", "announcements", "showcase"}, {"Lobby", "Studio"}, {"assets", "gallery"}},
      {"music", {"general", "announcements", "feedback"}, {"Lobby", "Jam Room"}, {"samples", "tracks"}},
      {"gaming", {"general", "announcements", "lfg"}, {"Lobby", "Squad Up"}, {"shared"}},
      {"development", {"general", "announcements", "code-review"}, {"Lobby", "Standup"}, {"builds", "docs"}},
      {"community", def_text, def_voice, def_file},
      {"Gaming", def_text, def_voice, def_file},
      {" art", def_text, def_voice, def_file},
      {"", def_text, def_voice, def_file},
  };
  for (const auto& c : cases) {
    // There is no "not found" result to handle; an unknown vibe gets the default template. The
    // expected lists are compared in order, because creation numbers the channels by it.
    const auto& t = vantles::templates::get_template(c.vibe);
    EXPECT_EQ(t.text_vantle_names, c.text) << c.vibe;
    EXPECT_EQ(t.voice_vantle_names, c.voice) << c.vibe;
    EXPECT_EQ(t.file_vantle_names, c.file) << c.vibe;
  }
}

// ADMINISTRATOR satisfies every permission asked for here, but it does not work backwards: holding
// ordinary bits such as 0x42 does not satisfy a request for ADMINISTRATOR.
TEST(VantleRules, PermissionCheckRule) {
  namespace p = access::permissions;
  struct Case {
    std::int64_t mask, wanted;
    bool ok;
  };
  // 0x42 is the two bits 0x40 and 0x2. Both wanted permissions found in it pass, and KICK_MEMBERS,
  // which is not among them, fails.
  const std::vector<Case> cases = {
      {p::ADMINISTRATOR, p::KICK_MEMBERS, true},
      {p::ADMINISTRATOR, p::ADMINISTRATOR, true},
      {p::ADMINISTRATOR | 0x2, p::MUTE_MEMBERS, true},
      {0x42, p::MANAGE_TEXT_VANTLES, true},
      {0x42, p::BAN_MEMBERS, true},
      {0x42, p::KICK_MEMBERS, false},
      {0x42, p::ADMINISTRATOR, false},
      {0x400, p::MANAGE_VANTLE, false},  // an unnamed bit grants nothing
      {0, p::MANAGE_VANTLE, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(p::has_permission(c.mask, c.wanted), c.ok) << std::hex << c.mask << " wants " << c.wanted;
  // This is the sign bit of the signed 64-bit mask, so an administrator's mask is negative. Code
  // must test it with bit operations; a check such as `mask > 0` would turn administrators away.
  // The cast lets the bit pattern be compared as written.
  EXPECT_EQ(static_cast<std::uint64_t>(p::ADMINISTRATOR), 0x8000000000000000ULL);
}

// The default of 36,500 days is not a calendar century: from 2026-03-01 to 2126-03-01 there are
// 36,524 days, so the end falls 24 days earlier, on 5 February.
TEST(VantleRules, MuteEndTime) {
  using vantles::mute::format_rfc3339;
  using vantles::mute::mute_end;
  // Nine fractional digits, so that the cut to microseconds is visible: .123456789 becomes
  // .123456, where rounding would give .123457.
  const Timestamp now = *parse_rfc3339("2026-03-01T12:00:00.123456789Z");
  // Truncated to the microsecond, written like a Timestamp.
  auto zero = mute_end(now, 0);
  ASSERT_TRUE(zero);
  EXPECT_EQ(format_rfc3339(*zero), "2026-03-01T12:00:00.123456Z");
  // The two formatters must agree wherever both can express the time, since a mute end is sent
  // beside ordinary timestamps.
  EXPECT_EQ(format_rfc3339(*zero), davrel::format_rfc3339(std::chrono::floor<std::chrono::microseconds>(now)));
  EXPECT_EQ(format_rfc3339(*mute_end(now, 90)), "2026-03-01T13:30:00.123456Z");
  // Minus 1,440 minutes is one day back across the end of a month, and 2026 is not a leap year, so
  // 1 March becomes 28 February.
  EXPECT_EQ(format_rfc3339(*mute_end(now, -60 * 24)), "2026-02-28T12:00:00.123456Z");
  // No duration: 36,500 days.
  EXPECT_EQ(format_rfc3339(*mute_end(now, std::nullopt)), "2126-02-05T12:00:00.123456Z");
  // The fraction is written in groups of three digits and left out when zero: .5 becomes ".500",
  // microseconds take six digits, and a whole second has none.
  const Timestamp whole = *parse_rfc3339("2026-03-01T12:00:00.5Z");
  EXPECT_EQ(format_rfc3339(*mute_end(whole, 0)), "2026-03-01T12:00:00.500Z");
  EXPECT_EQ(format_rfc3339(*mute_end(*parse_rfc3339("2026-03-01T12:00:00Z"), 0)), "2026-03-01T12:00:00Z");
  // Far beyond a nanosecond Timestamp, still a timestamptz.
  EXPECT_EQ(format_rfc3339(*mute_end(*parse_rfc3339("2000-01-01T00:00:00Z"), 146097LL * 1440)),
            "2400-01-01T00:00:00Z");  // one Gregorian cycle of 400 years
  // 25 cycles are 10,000 years, which leads to the year 12000. Years of more than four digits
  // carry an explicit plus sign.
  EXPECT_EQ(format_rfc3339(*mute_end(*parse_rfc3339("2000-01-01T00:00:00Z"), 146097LL * 25 * 1440)),
            "+12000-01-01T00:00:00Z");  // 25 Gregorian cycles of 400 years
  // Five cycles back from 2000 is 1 January of year 0, and 365 days more is 1 January of year -1.
  // The year keeps four digits after its minus sign.
  EXPECT_EQ(format_rfc3339(*mute_end(*parse_rfc3339("2000-01-01T00:00:00Z"), -146097LL * 5 * 1440 - 365 * 1440)),
            "-0001-01-01T00:00:00Z");  // astronomical year -1 (2 BC)
  // Out of range or overflowing: none.
  for (std::int64_t m : {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min(),
                         std::int64_t{200'000'000'000}, std::int64_t{-5'000'000'000}})
    EXPECT_FALSE(mute_end(now, m)) << m;
}
