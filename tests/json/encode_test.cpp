// Encoding: exact bytes (field order, nulls, escapes, numbers, instants),
// and round trips through the decoder.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <boost/json/serialize.hpp>

#include "json/json.hpp"
#include "json/size.hpp"

namespace et {
using davrel::Timestamp;
using davrel::Uuid;
namespace json = davrel::json;

struct Child {
  std::string k;
};
BOOST_DESCRIBE_STRUCT(Child, (), (k))

// Declared in an order that is not alphabetical: output keeps it.
struct Reply {
  Uuid id;
  std::string zeta;
  std::optional<std::string> alpha;
  // An empty Omittable leaves its member out of the output altogether, where an empty
  // std::optional such as `alpha` is written as null. The two neighbours let one be absent while
  // the other is present.
  json::Omittable<int64_t> skipped;
  json::Omittable<int64_t> kept;
  bool flag = false;
  std::vector<Child> children;
  std::optional<Child> maybe;
  Timestamp at;
  boost::json::value extra;
};
BOOST_DESCRIBE_STRUCT(Reply, (), (id, zeta, alpha, skipped, kept, flag, children, maybe, at, extra))

struct Numbers {
  int8_t a = 0;
  uint64_t b = 0;
  int64_t c = 0;
  float f = 0;
  double d = 0;
};
BOOST_DESCRIBE_STRUCT(Numbers, (), (a, b, c, f, d))

bool operator==(const Child& x, const Child& y) { return x.k == y.k; }
}  // namespace et

namespace {
using namespace et;

// The two parts are added, so a negative `seconds` with positive `nanos` gives an instant after
// that second, not before it.
Timestamp at(int64_t seconds, int64_t nanos) {
  return Timestamp(std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos));
}

TEST(JsonEncode, FieldsInDeclarationOrderWithNullsAndOmissions) {
  Reply r;
  // The input has neither hyphens nor lower case, while the expected output has both: the text is
  // made from the parsed value, not copied.
  r.id = *Uuid::parse("2A7F1C8E3B4D4E5F8A9B0C1D2E3F4A5B");
  r.zeta = "z";
  r.kept = 7;
  r.children = {{"a"}, {"b"}};
  r.at = at(1775001600, 0);
  r.extra = boost::json::parse(R"({"n":[1,-2,2.5,true,null],"s":"\u0001"})");
  EXPECT_EQ(json::encode(r),
            R"({"id":"2a7f1c8e-3b4d-4e5f-8a9b-0c1d2e3f4a5b","zeta":"z","alpha":null,"kept":7,)"
            R"("flag":false,"children":[{"k":"a"},{"k":"b"}],"maybe":null,)"
            R"("at":"2026-04-01T00:00:00Z","extra":{"n":[1,-2,2.5,true,null],"s":"\u0001"}})");

  r.alpha = "";
  r.maybe = Child{"m"};
  // Swaps which of the two neighbours is empty. The search below spans from `alpha` to `flag`, so
  // it would also catch a stray comma left by the omitted member.
  r.kept.reset();
  r.skipped = -1;
  std::string out = json::encode(r);
  EXPECT_NE(out.find(R"("alpha":"","skipped":-1,"flag")"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("maybe":{"k":"m"})"), std::string::npos) << out;
  EXPECT_EQ(json::encoded_size(r), out.size());
  // A list adds its brackets and a comma to its elements, so two equal records count as twice one
  // record plus 3.
  EXPECT_EQ(json::encoded_size(std::vector<Reply>{r, r}), json::encode(std::vector<Reply>{r, r}).size());
}

TEST(JsonEncode, StringsAreEscapedByJsonRules) {
  struct Case {
    // A std::string and not a C string, because one case holds a NUL byte and needs its length of
    // 7 given explicitly.
    std::string in;
    const char* out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"quote\" back\\ slash/", R"("quote\" back\\ slash/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("nul\0x\x1f\x7f", 7), "\"nul\\u0000x\\u001f\x7f\""},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      // Bytes that are not UTF-8 cannot be sent as JSON text: replaced.
      {"a\xFF" "b\xE2\x82" "c", "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::encode(c.in), c.out);
    // Counted without being written: the length an answer states first.
    EXPECT_EQ(json::encoded_size(c.in), std::string_view(c.out).size()) << c.out;
  }
}

// Text is scanned eight bytes at a time where it can be: a byte to escape
// or a multi-byte character at any place of such a block, alone or in a
// run, is written as Boost.JSON writes it, and counted as written.
TEST(JsonEncode, EscapesAtEveryPlaceOfAWord) {
  // The NUL is built with a length, since a string made from the literal "\0" would be empty. The
  // last entry is a run of nine bytes, longer than one block of eight, and each of them grows to
  // six characters.
  const std::string specials[] = {"\"", "\\", "\n", "\t", std::string(1, '\0'), "\x01", "\x1f", "\x7f",
                                  "\xC3\xA9", "\xF0\x9F\x98\x80", std::string(9, '\x01')};
  const std::string base = "abcdefghijklmnopqrstuvwx";
  for (const auto& sp : specials) {
    // Offsets 0 to 17 put the special text at every place of the first two blocks and at the start
    // of the third. The 24 letters of the base leave plain text after it each time.
    for (std::size_t at = 0; at <= 17; ++at) {
      std::string in = base;
      in.insert(at, sp);
      const auto want = boost::json::serialize(boost::json::value(boost::json::string_view(in)));
      EXPECT_EQ(json::encode(in), want) << at;
      EXPECT_EQ(json::encoded_size(in), want.size()) << at;
    }
  }
}

TEST(JsonEncode, NumbersAndInstants) {
  // 0.1f has to be written as a float. Widened to double first, it would come out as
  // 0.10000000149011612.
  Numbers n{-128, UINT64_MAX, INT64_MIN, 0.1f, 1e20};
  EXPECT_EQ(json::encode(n),
            R"({"a":-128,"b":18446744073709551615,"c":-9223372036854775808,"f":0.1,"d":1e20})");
  // Whole doubles keep ".0", so they are read back as floating point. NaN and infinity have no
  // form in JSON and become null.
  struct Case {
    double v;
    const char* out;
  } doubles[] = {{0.0, "0.0"},        {-0.0, "-0.0"}, {1.0, "1.0"},   {2.5, "2.5"},
                 {0.1 + 0.2, "0.30000000000000004"}, {1e-7, "1e-7"},
                 {123456789.0, "123456789.0"},   {std::nan(""), "null"},
                 {std::numeric_limits<double>::infinity(), "null"}};
  for (const auto& c : doubles) EXPECT_EQ(json::encode(c.v), c.out) << c.v;

  // Fractions are written with no digits or with 3, 6 or 9, the fewest that lose nothing:
  // 500000000 ns gives .500, and 1 ns needs all nine.
  struct TsCase {
    Timestamp t;
    const char* out;
  } stamps[] = {
      {at(0, 0), R"("1970-01-01T00:00:00Z")"},
      {at(1775001600, 500000000), R"("2026-04-01T00:00:00.500Z")"},
      {at(1775001600, 123456000), R"("2026-04-01T00:00:00.123456Z")"},
      {at(1775001600, 1), R"("2026-04-01T00:00:00.000000001Z")"},
  };
  for (const auto& c : stamps) EXPECT_EQ(json::encode(c.t), c.out);
}

TEST(JsonEncode, TopLevelListsAndOptionals) {
  EXPECT_EQ(json::encode(std::vector<Child>{{"x"}, {"y"}}), R"([{"k":"x"},{"k":"y"}])");
  EXPECT_EQ(json::encode(std::vector<Child>{}), "[]");
  EXPECT_EQ(json::encode(std::optional<int32_t>{}), "null");
  EXPECT_EQ(json::encode(std::string("s")), R"("s")");
}

TEST(JsonEncode, EveryTypeRoundTrips) {
  Reply r;
  r.id = Uuid::random_v4();
  r.zeta = "tab\there \"quoted\" caf\xC3\xA9 \xF0\x9F\x98\x80 \x01";
  r.alpha = "a";
  // `kept` is left unset beside it, so the round trip also shows that an omitted member comes back
  // as absent and not as 0.
  r.skipped = INT64_MIN;
  r.flag = true;
  r.children = {{""}, {"\\"}};
  r.maybe = Child{"m"};
  // One year of 365 days before 1970, plus a fraction: 1969-01-01T00:00:00.999999999Z. An instant
  // before the epoch must keep its fraction counted forward.
  r.at = at(-86400 * 365, 999999999);
  r.extra = boost::json::parse(R"([{"a":{"b":[]}},18446744073709551615,-1.5e300,""])");

  auto back = json::decode<Reply>(json::encode(r));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->id, r.id);
  EXPECT_EQ(back->zeta, r.zeta);
  EXPECT_EQ(back->alpha, r.alpha);
  EXPECT_EQ(back->skipped, r.skipped);
  EXPECT_FALSE(back->kept);
  EXPECT_TRUE(back->flag);
  EXPECT_EQ(back->children, r.children);
  EXPECT_EQ(back->maybe, r.maybe);
  EXPECT_EQ(back->at, r.at);
  EXPECT_EQ(back->extra, r.extra);
  EXPECT_EQ(json::encode(*back), json::encode(r));

  // The extremes show that the digits written are enough: 3.4028235e38 is the largest float and
  // 5e-324 the smallest double above zero.
  Numbers n{-1, 42, INT64_MAX, 3.4028235e38f, 5e-324};
  auto nb = json::decode<Numbers>(json::encode(n));
  ASSERT_TRUE(nb) << nb.error().message;
  EXPECT_EQ(nb->a, n.a);
  EXPECT_EQ(nb->b, n.b);
  EXPECT_EQ(nb->c, n.c);
  EXPECT_EQ(nb->f, n.f);
  EXPECT_EQ(nb->d, n.d);
}

}  // namespace

TEST(JsonSize, SerializedLengthAgainstTheWrittenForm) {
  boost::json::array big;
  for (int i = 0; i < 500; ++i) big.push_back(boost::json::object{{"url", "https://example.com/" + std::to_string(i)}});
  const boost::json::value values[] = {nullptr, boost::json::value("caf\xC3\xA9 \"quoted\"\n"),
                                       boost::json::object{{"a", 1}, {"b", boost::json::array{1.5, true}}},
                                       boost::json::value(std::move(big))};
  for (const auto& v : values) {
    const auto n = boost::json::serialize(v).size();
    // The limit itself is not exceeded. null is written with 4 characters, so it is not longer
    // than 4 but is longer than 3.
    EXPECT_FALSE(davrel::json::serialized_longer_than(v, n)) << v;
    EXPECT_TRUE(davrel::json::serialized_longer_than(v, n - 1)) << v;
  }
}
