// The settings and status routes: the seven checks in order, the stored
// values and their exact written forms.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "domains/social/fixture.hpp"

using namespace davrel;
using davrel::test::SocialTest;
using davrel::test::TestUser;

namespace {

// The exact body the settings route answers for a row nobody has changed. It is compared as text,
// so member order and number forms count too: the opacity is written 1.0, not 1.
constexpr const char* kDefaults =
    R"({"layout_style":"wall","vibe_mode":"quick","accent_color":null,"accent_secondary":null,)"
    R"("background_type":null,"background_value":null,"banner_url":null,"card_opacity":1.0,"card_blur":0,)"
    R"("custom_links":[],"featured_people":[],"show_vantles":true,"show_people":true,"status_text":null})";

// Both routes write the same user_social_settings row, so the helpers let a test write through one
// route, read through the other, and look at the table itself.
class SettingsTest : public SocialTest {
 protected:
  http::Response settings(const TestUser& u, const std::string& json) {
    return send("PATCH", "/api/v1/social/settings", u, json);
  }
  http::Response status(const TestUser& u, const std::string& json) {
    return send("PATCH", "/api/v1/users/me/status", u, json);
  }
  std::string row(const TestUser& u) {
    return scalar("SELECT coalesce((SELECT row(s.*)::text FROM user_social_settings s WHERE user_id = '" +
                  u.id.to_string() + "'), '<none>')");
  }
  // Builds a JSON array of n distinct, well-formed UUIDs by putting the index in the last twelve
  // digits. Each quoted UUID takes 38 characters plus the terminator, which fits the buffer of 40.
  static std::string uuids(int n) {
    std::string out = "[";
    for (int i = 0; i < n; ++i) {
      char buf[40];
      std::snprintf(buf, sizeof buf, "\"00000000-0000-4000-8000-%012d\"", i);
      out += (i ? "," : "") + std::string(buf);
    }
    return out + "]";
  }
  // Builds n empty objects, so the item count can be raised while the written size stays tiny: 16
  // items come to 49 bytes, far below the byte limit on links.
  static std::string array_of(int n) {
    std::string out = "[";
    for (int i = 0; i < n; ++i) out += (i ? ",{}" : "{}");
    return out + "]";
  }
};

}  // namespace

TEST_F(SettingsTest, FirstWriteStoresTheDefaults) {
  auto ann = user("ann");
  auto r = settings(ann, "{}");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kDefaults);
  // Even an empty object creates the row; the defaults in the answer are not just computed for
  // display.
  EXPECT_NE(row(ann), "<none>");
  // Positional form: fourteen nulls change nothing.
  r = settings(ann, "[null,null,null,null,null,null,null,null,null,null,null,null,null,null]");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kDefaults);
  // The positional form must have one entry for each of the fourteen members. A shorter array is
  // refused, not padded with nulls.
  EXPECT_EQ(settings(ann, "[null]").status, 422);
  EXPECT_EQ(h().call_json("PATCH", "/api/v1/social/settings", "{}").status, 401);
}

// Most bodies break two rules at once, and the expected error names the one checked first. For
// example, a bad layout_style together with a 129-character status must report the layout.
// Swapping two checks in the handler would change the message.
TEST_F(SettingsTest, ChecksRunInOrderAndARefusalWritesNothing) {
  auto ann = user("ann");
  const std::string long_status(129, 's');
  struct Case {
    std::string body, error;
  };
  const std::vector<Case> cases = {
      {R"({"layout_style":"Grid"})", "layout_style must be 'grid', 'wall', or 'spread'"},
      {R"({"layout_style":"tiles","status_text":")" + long_status + "\"}",
       "layout_style must be 'grid', 'wall', or 'spread'"},
      {R"({"vibe_mode":"slow","accent_color":"red"})", "vibe_mode must be 'quick' or 'custom'"},
      {R"({"accent_color":"FF00AA","accent_secondary":"x"})", "accent_color must be a valid hex color (e.g. #FF00AA)"},
      {R"({"accent_color":"#FF00A"})", "accent_color must be a valid hex color (e.g. #FF00AA)"},
      {R"({"accent_color":"#FF00AAB"})", "accent_color must be a valid hex color (e.g. #FF00AA)"},
      {R"({"accent_color":"#FG00AA"})", "accent_color must be a valid hex color (e.g. #FF00AA)"},
      {R"({"accent_color":""})", "accent_color must be a valid hex color (e.g. #FF00AA)"},
      {R"({"accent_color":"#FF00AA\n"})", "accent_color must be a valid hex color (e.g. #FF00AA)"},
      {R"({"accent_secondary":"#12345","custom_links":)" + array_of(16) + "}",
       "accent_secondary must be a valid hex color (e.g. #FF00AA)"},
      {R"({"background_value":")" + std::string(2049, 'b') + R"(","custom_links":)" + array_of(16) + "}",
       "background_value cannot exceed 2048 characters"},
      {R"({"banner_url":")" + std::string(2049, 'u') + R"(","custom_links":)" + array_of(16) + "}",
       "banner_url cannot exceed 2048 characters"},
      {R"({"custom_links":)" + array_of(16) + R"(,"featured_people":)" + uuids(21) + "}",
       "custom_links cannot exceed 15 items"},
      // Any JSON value counts by its written size: here 16385 bytes.
      {R"({"custom_links":")" + std::string(16383, 'l') + R"(","featured_people":)" + uuids(21) + "}",
       "custom_links cannot exceed 16384 bytes of JSON"},
      {R"({"featured_people":)" + uuids(21) + R"(,"status_text":")" + long_status + "\"}",
       "featured_people cannot exceed 20 entries"},
      {R"({"status_text":")" + long_status + "\"}", "status_text cannot exceed 128 characters"},
  };
  for (const auto& c : cases) {
    // All cases use the same user, who has no row yet, so one look at the table after the loop
    // shows whether any refusal wrote something.
    auto r = settings(ann, c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.body, error_body(c.error)) << c.body;
  }
  EXPECT_EQ(row(ann), "<none>");
  // The JSON reader's refusals.
  for (const std::string body : {R"({"card_blur":2.5})", R"({"card_blur":3000000000})", R"({"featured_people":["x"]})",
                                 R"({"status_text":5})", R"({"layout_style":"grid","layout_style":"wall"})"})
    EXPECT_EQ(settings(ann, body).status, 422) << body;
  // Malformed or wrongly typed input is answered with 422 instead of 400, and it also must not
  // create the row.
  EXPECT_EQ(row(ann), "<none>");
}

TEST_F(SettingsTest, TextsAndLinksAtTheirBoundsAreStored) {
  auto ann = user("ann");
  // 15 links whose array is written in exactly 16384 bytes.
  std::string links = "[";
  // The opening bracket, a first item of 1091 bytes and thirteen of 1092 with their commas come to
  // 15288 bytes. The last item adds four bytes of punctuation, so its text is 16384 - 15288 - 4 =
  // 1092 characters.
  for (int i = 0; i < 14; ++i) links += std::string(i ? "," : "") + "\"" + std::string(1089, 'a') + "\"";
  links += ",\"" + std::string(16384 - links.size() - 4, 'a') + "\"]";
  ASSERT_EQ(links.size(), 16384u);
  auto r = settings(ann, R"({"background_value":")" + std::string(2048, 'b') + R"(","banner_url":")" +
                             std::string(2048, 'u') + R"(","custom_links":)" + links + "}");
  // Only the start of the body is printed on failure, because a full answer here would run to
  // about 20 KB.
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 200);
  EXPECT_EQ(scalar("SELECT length(background_value) || '|' || length(banner_url) || '|' || "
                   "jsonb_array_length(custom_links) FROM user_social_settings WHERE user_id = '" +
                   ann.id.to_string() + "'"),
            "2048|2048|15");
}

TEST_F(SettingsTest, StoresWhatIsGivenAndKeepsTheRest) {
  auto ann = user("ann");
  // The input is chosen to differ from its stored form: unsorted keys, an escaped letter, an
  // upper-case UUID and an unknown member. Duplicate people, a negative blur and a banner that is
  // no URL are accepted as given.
  auto r = settings(ann,
                    R"({"layout_style":"spread","vibe_mode":"custom","accent_color":"#ff00aa","accent_secondary":"#FF00AA",)"
                    R"("background_type":"image","background_value":"v","banner_url":"not a url","card_opacity":0.7,)"
                    R"("card_blur":-100,"custom_links":{"b":1,"a":{"d":[{"\u00e9":0,"z":2,"yy":1}],"c":3},"aa":0},)"
                    R"("featured_people":["00000000-0000-4000-8000-00000000000B","00000000-0000-4000-8000-00000000000b"],)"
                    R"("show_vantles":false,"show_people":false,"status_text":"hi","ignored":1})");
  ASSERT_EQ(r.status, 200) << r.body;
  // Object keys come back in byte order at every depth: a, aa, b. PostgreSQL's jsonb sorts shorter
  // keys first and would give a, b, aa, so the answer cannot simply pass on the column's text.
  // UUIDs are lower-cased, duplicates stay, colours keep their case and the unknown member is
  // dropped.
  const std::string full =
      R"({"layout_style":"spread","vibe_mode":"custom","accent_color":"#ff00aa","accent_secondary":"#FF00AA",)"
      R"("background_type":"image","background_value":"v","banner_url":"not a url","card_opacity":0.7,)"
      R"("card_blur":-100,"custom_links":{"a":{"c":3,"d":[{"yy":1,"z":2,")" "\xC3\xA9" R"(":0}]},"aa":0,"b":1},)"
      R"("featured_people":["00000000-0000-4000-8000-00000000000b","00000000-0000-4000-8000-00000000000b"],)"
      R"("show_vantles":false,"show_people":false,"status_text":"hi"})";
  EXPECT_EQ(r.body, full);
  // Absent and null members keep what is stored.
  r = settings(ann, R"({"layout_style":null,"status_text":null,"card_blur":null})");
  EXPECT_EQ(r.body, full);

  struct Case {
    std::string body, key, want;
  };
  // Opacity has no range check, but it is held in single precision: 1e40 comes back as
  // 3.4028235e38, the largest finite float. Links may be any JSON value, and empty arrays and
  // empty text are values to store, unlike null.
  const std::vector<Case> cases = {
      {R"({"card_opacity":5})", "card_opacity", "5.0"},
      {R"({"card_opacity":-1})", "card_opacity", "-1.0"},
      {R"({"card_opacity":1e40})", "card_opacity", "3.4028235e38"},
      {R"({"card_opacity":1})", "card_opacity", "1.0"},
      {R"({"custom_links":)" + array_of(15) + "}", "custom_links", array_of(15)},
      {R"({"custom_links":"just text"})", "custom_links", R"("just text")"},
      {R"({"custom_links":42})", "custom_links", "42"},
      {R"({"custom_links":[]})", "custom_links", "[]"},
      {R"({"featured_people":)" + uuids(20) + "}", "featured_people", uuids(20)},
      {R"({"featured_people":[]})", "featured_people", "[]"},
      {R"({"status_text":""})", "status_text", R"("")"},
      {R"({"status_text":")" + std::string(128, 's') + "\"}", "status_text", "\"" + std::string(128, 's') + "\""},
  };
  for (const auto& c : cases) {
    r = settings(ann, c.body);
    ASSERT_EQ(r.status, 200) << c.body << r.body;
    EXPECT_NE(r.body.find("\"" + c.key + "\":" + c.want), std::string::npos) << c.body << " " << r.body;
    // The cases pile up on one row, and none of them sends layout_style. It must therefore still
    // hold the value from the first write.
    EXPECT_EQ(field(r.body, "layout_style"), "spread");
  }
  // A value the column cannot hold fails as a whole and leaves the row.
  const std::string before = row(ann);
  // The 21-character type passes the 400 checks and is refused by the database, so the client gets
  // the generic error. The valid layout in the same request must not be stored either.
  r = settings(ann, R"({"background_type":")" + std::string(21, 't') + R"(","layout_style":"grid"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, error_body("Internal server error"));
  EXPECT_EQ(row(ann), before);
}

TEST_F(SettingsTest, StatusSetsAndClearsTheText) {
  auto ann = user("ann"), bob = user("bob");
  std::string three_byte;
  // 43 euro signs are only 43 characters but 129 bytes in UTF-8. Their refusal shows that the
  // limit of 128 counts bytes, despite the wording of the message.
  for (int i = 0; i < 43; ++i) three_byte += "\xE2\x82\xAC";
  for (const std::string& text : {std::string(129, 's'), three_byte}) {
    // Both routes must apply the same limit with the same message, so each text is sent through
    // both.
    for (const bool via_settings : {false, true}) {
      const std::string json = boost::json::serialize(boost::json::object{{"status_text", text}});
      auto r = via_settings ? settings(ann, json) : status(ann, json);
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.body, error_body("status_text cannot exceed 128 characters"));
    }
  }
  EXPECT_EQ(row(ann), "<none>");

  auto r = status(ann, R"({"status_text":")" + std::string(128, 's') + "\"}");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"status_text":")" + std::string(128, 's') + "\"}");
  // A new row gets every default besides the status.
  EXPECT_EQ(settings(ann, "{}").body,
            std::string(kDefaults).replace(std::string(kDefaults).find("\"status_text\":null"), 18,
                                           "\"status_text\":\"" + std::string(128, 's') + "\""));
  // A layout that differs from the default is stored first, so the later check can tell a kept row
  // from one reset to defaults.
  ASSERT_EQ(settings(ann, R"({"layout_style":"grid"})").status, 200);
  for (const std::string json : {"{}", R"({"status_text":null})", "[null]"}) {
    // The text is set again before each round, so that every clearing form has something to clear.
    // Two spaces also show that the text is not trimmed and that blank does not count as empty.
    ASSERT_EQ(status(ann, R"({"status_text":"  "})").body, R"({"status_text":"  "})");
    // Here an absent or null status clears the text, whereas the settings route keeps the stored
    // one in both cases.
    r = status(ann, json);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"status_text":null})") << json;
  }
  // Only the status changed.
  EXPECT_EQ(field(settings(ann, "{}").body, "layout_style"), "grid");
  // Clearing also works for a user without a row, and the settings read afterwards are the plain
  // defaults.
  EXPECT_EQ(status(bob, "{}").body, R"({"status_text":null})");
  EXPECT_EQ(settings(bob, "{}").body, kDefaults);
  EXPECT_EQ(status(ann, R"({"status_text":1})").status, 422);
  EXPECT_EQ(h().call_json("PATCH", "/api/v1/users/me/status", "{}").status, 401);
}
