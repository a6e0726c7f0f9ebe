// Query strings, path segments and percent decoding.
#include <gtest/gtest.h>

#include "json/json.hpp"

namespace qt {
using davrel::Uuid;
namespace json = davrel::json;

struct Paging {
  std::optional<int64_t> page;
  std::optional<int32_t> limit;
  std::string q;
  std::optional<bool> flag;
  std::optional<Uuid> before;
  std::optional<std::string> token;
};
BOOST_DESCRIBE_STRUCT(Paging, (), (page, limit, q, flag, before, token))
}  // namespace qt

namespace {
using namespace qt;

TEST(JsonQuery, DecodesFormEncodedPairs) {
  auto r = json::decode_query<Paging>(
      "q=caf%C3%A9+au%20lait%2B&page=2&&unknown=%zz&limit=-5&flag=true"
      "&before=2A7F1C8E-3B4D-4E5F-8A9B-0C1D2E3F4A5B&token=");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->q, "caf\xC3\xA9 au lait+");
  EXPECT_EQ(r->page, 2);
  EXPECT_EQ(r->limit, -5);
  EXPECT_EQ(r->flag, true);
  EXPECT_EQ(r->before->to_string(), "2a7f1c8e-3b4d-4e5f-8a9b-0c1d2e3f4a5b");
  EXPECT_EQ(r->token, "");  // present but empty is not absent

  auto minimal = json::decode_query<Paging>("q");
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_EQ(minimal->q, "");
  EXPECT_FALSE(minimal->page);
  EXPECT_FALSE(minimal->token);
}

TEST(JsonQuery, Refusals) {
  struct Case {
    const char* query;
    const char* detail;
  } cases[] = {
      {"", "missing field `q`"},
      {"page=1", "missing field `q`"},
      {"q=a&q=b", "duplicate field `q`"},
      {"q=a&page=1&page=2", "duplicate field `page`"},
      {"q=a&pag%65=1&page=2", "duplicate field `page`"},
      {"q=a&page=x", "page: invalid digit found in string"},
      {"q=a&page=", "page: cannot parse integer from empty string"},
      {"q=a&page=1.5", "page: invalid digit found in string"},
      {"q=a&page=+", "page: invalid digit found in string"},
      {"q=a&page=99999999999999999999", "page: number too large to fit in target type"},
      {"q=a&limit=2147483648", "limit: number too large to fit in target type"},
      {"q=a&limit=-2147483649", "limit: number too small to fit in target type"},
      {"q=a&flag=yes", "flag: provided string was not `true` or `false`"},
      {"q=a&before=nope", "before: invalid UUID: expected 32 hexadecimal digits, optionally hyphenated"},
  };
  for (const auto& c : cases) {
    auto r = json::decode_query<Paging>(c.query);
    ASSERT_FALSE(r) << c.query;
    EXPECT_EQ(r.error(), c.detail) << c.query;
  }
  auto plus = json::decode_query<Paging>("q=a&page=%2B7");
  ASSERT_TRUE(plus);
  EXPECT_EQ(plus->page, 7);
}

TEST(JsonQuery, PathSegmentScalars) {
  EXPECT_EQ(*json::parse_scalar<std::string>("any text"), "any text");
  EXPECT_EQ(json::parse_scalar<Uuid>("2a7f1c8e-3b4d-4e5f-8a9b-0c1d2e3f4a5b")->to_string(),
            "2a7f1c8e-3b4d-4e5f-8a9b-0c1d2e3f4a5b");
  EXPECT_FALSE(json::parse_scalar<Uuid>("2a7f1c8e-3b4d-4e5f-8a9b-0c1d2e3f4a5"));
  EXPECT_EQ(*json::parse_scalar<int32_t>("-12"), -12);
  EXPECT_EQ(json::parse_scalar<uint16_t>("-1").error(), "invalid digit found in string");
  EXPECT_EQ(json::parse_scalar<uint16_t>("65536").error(), "number too large to fit in target type");
  EXPECT_EQ(*json::parse_scalar<double>("1.5e3"), 1500.0);
  EXPECT_EQ(json::parse_scalar<double>("1.5x").error(), "invalid float literal");
  EXPECT_EQ(json::parse_scalar<double>("").error(), "cannot parse float from empty string");
}

TEST(JsonQuery, PercentDecoding) {
  EXPECT_EQ(json::percent_decode("a%20b+c%2f%2F"), "a b+c//");
  EXPECT_EQ(json::percent_decode("100%"), "100%");
  EXPECT_EQ(json::percent_decode("%g1%4"), "%g1%4");
  EXPECT_EQ(json::percent_decode("%FFok"), "\xEF\xBF\xBDok");
  EXPECT_EQ(json::form_decode("a+b%2B"), "a b+");
  EXPECT_EQ(*json::percent_decode_utf8("caf%C3%A9"), "caf\xC3\xA9");
  EXPECT_FALSE(json::percent_decode_utf8("caf%C3"));
  EXPECT_FALSE(json::percent_decode_utf8("%ED%A0%80"));  // a UTF-16 surrogate
}

}  // namespace
