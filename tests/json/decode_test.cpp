// Decoding JSON bodies into records: accepted shapes, and the refusals
// with their kind (syntax → 400, data → 422) and detail.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "domains/channels/records.hpp"
#include "domains/social/profile_records.hpp"
#include "json/json.hpp"

namespace jt {
using davrel::Timestamp;
using davrel::Uuid;
namespace json = davrel::json;

// The smallest record here: one required member and one optional. It is decoded by itself and also
// as a list element and an optional member of Outer, which is how the error paths `items[1].name`
// and `extra.n` arise.
struct Inner {
  std::string name;
  std::optional<int32_t> n;
};
// The list gives decode the member names and their order. That order is also the layout of the
// array form, so swapping `name` and `n` would break every body such as `["n", 3]`.
BOOST_DESCRIBE_STRUCT(Inner, (), (name, n))

struct Outer {
  std::string name;
  // The initializer does not make the member optional: a body without it is refused with "missing
  // field `count`". Only the C++ type decides whether a member may be absent.
  int64_t count = 0;
  std::optional<std::string> note;
  std::vector<Inner> items;
  std::optional<Inner> extra;
};
BOOST_DESCRIBE_STRUCT(Outer, (), (name, count, note, items, extra))

struct Widths {
  // One member for each integer width. All are required, so a body that tests one of them has to
  // supply the other seven too.
  int8_t i8 = 0;
  uint8_t u8 = 0;
  int16_t i16 = 0;
  uint16_t u16 = 0;
  int32_t i32 = 0;
  uint32_t u32 = 0;
  int64_t i64 = 0;
  uint64_t u64 = 0;
};
BOOST_DESCRIBE_STRUCT(Widths, (), (i8, u8, i16, u16, i32, u32, i64, u64))

struct Scalars {
  // ScalarRefusals depends on this order, since its bodies give the members one after another up
  // to the one being refused. `omit` may be left out, as the body in DepthIsBounded does.
  bool b = false;
  double d = 0;
  float f = 0;
  Uuid id;
  Timestamp at;
  boost::json::value any;
  json::Omittable<std::string> omit;
};
BOOST_DESCRIBE_STRUCT(Scalars, (), (b, d, f, id, at, any, omit))

struct Move {
  // A Patch has three states, where std::optional would fold an absent member and a null one into
  // the same empty value.
  davrel::Patch<Uuid> section_id;
  davrel::Patch<std::string> topic;
};
BOOST_DESCRIBE_STRUCT(Move, (), (section_id, topic))

// Two levels of bases: the fields are the root's, then each extension's.
struct Summary {
  std::string title;
  int32_t rank = 0;
};
BOOST_DESCRIBE_STRUCT(Summary, (), (title, rank))
struct Detail : Summary {
  std::optional<std::string> note;
};
BOOST_DESCRIBE_STRUCT(Detail, (Summary), (note))
struct FullDetail : Detail {
  // The chain of bases gives four fields in the order title, rank, note, items. Both the array
  // form and the encoder's output follow it.
  std::vector<Inner> items;
};
BOOST_DESCRIBE_STRUCT(FullDetail, (Detail), (items))
}  // namespace jt

namespace {
using namespace jt;
using Kind = davrel::json::DecodeError::Kind;

// The detail without its " at line L column C" suffix.
std::string detail_of(const davrel::json::DecodeError& e) {
  // Searching from the end cuts only the suffix that was added last, so the same words quoted
  // earlier from a body would stay. A message with no suffix comes back whole.
  auto at = e.message.rfind(" at line ");
  return at == std::string::npos ? e.message : e.message.substr(0, at);
}

TEST(JsonDecode, ReadsNestedRecordAndIgnoresUnknownMembers) {
  auto r = json::decode<Outer>(R"( {"zzz": {"deep": [1, {"x": null}]}, "name": "a\u00e9\n",
      "count": -9223372036854775808, "items": [{"name": "i0"}, {"name": "i1", "n": 7, "other": true}],
      "extra": null, "note": "x\/y\ud83d\ude00"} )");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->name, "a\xC3\xA9\n");
  // The lowest int64 has a magnitude one above INT64_MAX, so reading the digits as a signed number
  // and negating afterwards would overflow.
  EXPECT_EQ(r->count, INT64_MIN);
  EXPECT_EQ(r->note, "x/y\xF0\x9F\x98\x80");
  ASSERT_EQ(r->items.size(), 2u);
  EXPECT_EQ(r->items[0].name, "i0");
  EXPECT_FALSE(r->items[0].n);
  // The element also carries the unknown `other`, so unknown members are ignored in nested records
  // as well as at the top.
  EXPECT_EQ(r->items[1].n, 7);
  EXPECT_FALSE(r->extra);
}

TEST(JsonDecode, NullAndAbsenceAreTheSameForOptionalFields) {
  for (const char* body : {R"({"name":"x","count":1,"items":[]})",
                           R"({"name":"x","count":1,"items":[],"note":null,"extra":null})"}) {
    auto r = json::decode<Outer>(body);
    ASSERT_TRUE(r) << body << ": " << r.error().message;
    EXPECT_FALSE(r->note);
    EXPECT_FALSE(r->extra);
  }
}

// A PATCH body tells "leave it" (absent) from "clear it" (null).
TEST(JsonDecode, PatchFieldsKeepAbsentNullAndValueApart) {
  auto r = json::decode<Move>(R"({"section_id": null, "topic": "t"})");
  ASSERT_TRUE(r) << r.error().message;
  // given() answers whether the member was in the body at all, and is_null() whether it was there
  // as null. Code that applies a patch has to ask both before it clears anything.
  EXPECT_TRUE(r->section_id.given());
  EXPECT_TRUE(r->section_id.is_null());
  EXPECT_TRUE(r->topic.has_value());
  EXPECT_EQ(*r->topic, "t");
  auto absent = json::decode<Move>("{}");
  ASSERT_TRUE(absent) << absent.error().message;
  EXPECT_FALSE(absent->section_id.given());
  EXPECT_FALSE(absent->topic.given());
  // A value inside a Patch still passes the check of its own type. A malformed UUID refuses the
  // body and is not taken as null or as absent.
  auto bad = json::decode<Move>(R"({"section_id": "not-a-uuid"})");
  EXPECT_FALSE(bad);
}

TEST(JsonDecode, RecordMayArriveAsArrayInDeclarationOrder) {
  // Elements are matched to members by position alone: "n" goes to `name`, 3 to `n`.
  auto r = json::decode<Inner>(R"(["n", 3])");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->name, "n");
  EXPECT_EQ(r->n, 3);
  // In the array form an optional member cannot be left out, only set to null, because the number
  // of elements is fixed.
  auto nulled = json::decode<Inner>(R"(["n", null])");
  ASSERT_TRUE(nulled);
  EXPECT_FALSE(nulled->n);
}

TEST(JsonDecode, InheritedFieldsAreReadAndWrittenBaseFirst) {
  // The members arrive in the reverse of the declared order, to show that reading goes by name
  // while the encoding below always starts with the root's fields. The item's unset `n` is written
  // as null.
  auto r = json::decode<FullDetail>(R"({"items":[{"name":"i"}],"note":"n","rank":3,"title":"t"})");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->title, "t");
  EXPECT_EQ(r->rank, 3);
  EXPECT_EQ(r->note, "n");
  ASSERT_EQ(r->items.size(), 1u);
  EXPECT_EQ(json::encode(*r), R"({"title":"t","rank":3,"note":"n","items":[{"name":"i","n":null}]})");

  // The array form lists the bases' fields first.
  auto seq = json::decode<FullDetail>(R"(["t", 4, null, []])");
  ASSERT_TRUE(seq) << seq.error().message;
  EXPECT_EQ(seq->title, "t");
  EXPECT_EQ(seq->rank, 4);
  EXPECT_FALSE(seq->note);

  // An inherited field is required and refused twice like an own one.
  auto missing = json::decode<FullDetail>(R"({"title":"t","items":[]})");
  // Both `rank` and `note` are absent, but `note` is optional, so `rank` is the one named.
  ASSERT_FALSE(missing);
  EXPECT_EQ(detail_of(missing.error()), "missing field `rank`");
  auto twice = json::decode<Detail>(R"({"title":"t","rank":1,"title":"u"})");
  ASSERT_FALSE(twice);
  EXPECT_EQ(detail_of(twice.error()), "duplicate field `title`");
  auto short_seq = json::decode<Detail>(R"(["t", 1])");
  // Detail has three elements, title, rank and note. The optional `note` still counts, so two
  // elements are too few.
  ASSERT_FALSE(short_seq);
  EXPECT_EQ(detail_of(short_seq.error()), "invalid length 2, expected struct Detail with 3 elements");
}

TEST(JsonDecode, ScalarsAnyValueAndTopLevelNonRecords) {
  // Covers the leniencies between spellings: an exponent and a plain integer are both accepted for
  // floating-point members, a UUID may be in upper case and is written back in lower case, and a
  // time with an offset is converted, 10:00:00.5 at +02:00 becoming 08:00:00.500Z.
  auto r = json::decode<Scalars>(
      R"({"b":true,"d":1e3,"f":2,"id":"2A7F1C8E-3B4D-4E5F-8A9B-0C1D2E3F4A5B",
          "at":"2026-04-01T10:00:00.5+02:00","any":{"k":[1,2.5,"s",null,{"z":false}]},"omit":"o"})");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->b);
  EXPECT_EQ(r->d, 1000.0);
  EXPECT_EQ(r->f, 2.0f);
  EXPECT_EQ(r->id.to_string(), "2a7f1c8e-3b4d-4e5f-8a9b-0c1d2e3f4a5b");
  EXPECT_EQ(davrel::format_rfc3339(r->at), "2026-04-01T08:00:00.500Z");
  EXPECT_EQ(r->any.at("k").as_array().size(), 5u);
  EXPECT_EQ(*r->omit, "o");

  // White space around the top-level value is allowed, and the target need not be a record.
  auto list = json::decode<std::vector<int32_t>>(" [1, -2, 3] ");
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (std::vector<int32_t>{1, -2, 3}));
  auto any = json::decode<boost::json::value>("null");
  ASSERT_TRUE(any);
  // For a target that takes any value, null is a successful result holding null. The outer check
  // tells whether decoding worked, the inner one what was read.
  EXPECT_TRUE(any->is_null());
}

// One refused body with its expected outcome. Every case is decoded as Outer, so the details name
// Outer's members and its five elements.
struct Refusal {
  const char* body;
  Kind kind;
  const char* detail;  // without the position suffix
};

class JsonRefusal : public testing::TestWithParam<Refusal> {};

TEST_P(JsonRefusal, KindAndDetail) {
  const Refusal& c = GetParam();
  auto r = json::decode<Outer>(c.body);
  // This must stop the test when decoding succeeds, since the lines below read error(), which
  // exists only on a refusal.
  ASSERT_FALSE(r) << c.body;
  EXPECT_EQ(r.error().kind, c.kind) << c.body << " → " << r.error().message;
  EXPECT_EQ(detail_of(r.error()), c.detail) << c.body;
  // detail_of also accepts a message without a position, so the suffix needs a check of its own.
  EXPECT_NE(r.error().message.find(" at line "), std::string::npos);
}

// A detail starts with a member's path only when the fault lies inside the value of a known
// member. Faults in a key, between members or within the unknown `zzz` carry no path. Malformed
// text is reported ahead of absent members: `{"name":"x"` is an unfinished object, not a missing
// `count`. Of the raw byte cases, C3 28 lacks its continuation byte, and ED A0 80 would encode a
// surrogate, which UTF-8 forbids.
INSTANTIATE_TEST_SUITE_P(
    Syntax, JsonRefusal,
    testing::Values(
        Refusal{"", Kind::syntax, "EOF while parsing a value"},
        Refusal{"   ", Kind::syntax, "EOF while parsing a value"},
        Refusal{"nope", Kind::syntax, "expected value"},
        Refusal{R"({"name":"x","count":1,"items":[]} x)", Kind::syntax, "trailing characters"},
        Refusal{R"({"name":"x","count":1,"items":[]}{})", Kind::syntax, "trailing characters"},
        Refusal{R"({"name":"x",})", Kind::syntax, "trailing comma"},
        Refusal{R"({"name" "x"})", Kind::syntax, "expected `:`"},
        Refusal{R"({name:"x"})", Kind::syntax, "key must be a string"},
        Refusal{R"({"name":"x")", Kind::syntax, "EOF while parsing an object"},
        Refusal{R"({"name":"x)", Kind::syntax, "name: EOF while parsing a string"},
        Refusal{"{\"name\":\"a\tb\"}", Kind::syntax,
                "name: control character (\\u0000-\\u001F) found while parsing a string"},
        Refusal{"{\"name\":\"\xC3\x28\"}", Kind::syntax, "name: invalid unicode code point"},
        Refusal{"{\"name\":\"\xED\xA0\x80\"}", Kind::syntax, "name: invalid unicode code point"},
        Refusal{R"({"name":"\ud800"})", Kind::syntax, "name: lone leading surrogate in hex escape"},
        Refusal{R"({"name":"\udc00"})", Kind::syntax, "name: lone trailing surrogate in hex escape"},
        Refusal{R"({"name":"\q"})", Kind::syntax, "name: invalid escape"},
        Refusal{R"({"count":01})", Kind::syntax, "count: invalid number"},
        Refusal{R"({"count":1.})", Kind::syntax, "count: invalid number"},
        Refusal{R"({"count":-})", Kind::syntax, "count: invalid number"},
        Refusal{R"({"count":1e999})", Kind::syntax, "count: number out of range"},
        Refusal{R"({"zzz":[1,2,]})", Kind::syntax, "trailing comma"},
        Refusal{R"({"zzz":{"a":1,}})", Kind::syntax, "trailing comma"},
        Refusal{R"({"zzz":[1 2]})", Kind::syntax, "expected `,` or `]`"},
        Refusal{R"({"zzz":tru})", Kind::syntax, "expected value"}));

// These bodies are well formed up to the refused value but do not fit Outer. "Invalid type" is for
// the wrong sort of value, "invalid value" for the right sort outside the range:
// 9223372036854775808 is one above the int64 maximum and still an integer, while 1e2 counts as
// floating point although it is whole. `{}` lacks several members and names the first declared.
// List positions in paths start at 0, so `items[1]` is the second element.
INSTANTIATE_TEST_SUITE_P(
    Data, JsonRefusal,
    testing::Values(
        Refusal{"[]", Kind::data, "invalid length 0, expected struct Outer with 5 elements"},
        Refusal{R"("text")", Kind::data, "invalid type: string \"text\", expected struct Outer"},
        Refusal{"5", Kind::data, "invalid type: integer `5`, expected struct Outer"},
        Refusal{"{}", Kind::data, "missing field `name`"},
        Refusal{R"({"name":"x","items":[]})", Kind::data, "missing field `count`"},
        Refusal{R"({"name":null,"count":1,"items":[]})", Kind::data,
                "name: invalid type: null, expected a string"},
        Refusal{R"({"name":5,"count":1,"items":[]})", Kind::data,
                "name: invalid type: integer `5`, expected a string"},
        Refusal{R"({"name":"x","count":1.5,"items":[]})", Kind::data,
                "count: invalid type: floating point `1.5`, expected i64"},
        Refusal{R"({"name":"x","count":1e2,"items":[]})", Kind::data,
                "count: invalid type: floating point `100.0`, expected i64"},
        Refusal{R"({"name":"x","count":"1","items":[]})", Kind::data,
                "count: invalid type: string \"1\", expected i64"},
        Refusal{R"({"name":"x","count":9223372036854775808,"items":[]})", Kind::data,
                "count: invalid value: integer `9223372036854775808`, expected i64"},
        Refusal{R"({"name":"x","count":1,"items":{}})", Kind::data,
                "items: invalid type: map, expected a sequence"},
        Refusal{R"({"name":"x","count":1,"items":[{"name":"a"},{"name":true}]})", Kind::data,
                "items[1].name: invalid type: boolean `true`, expected a string"},
        Refusal{R"({"name":"x","count":1,"items":[{"name":"a"},{"n":1}]})", Kind::data,
                "items[1]: missing field `name`"},
        Refusal{R"({"name":"x","count":1,"items":[],"extra":{"name":"e","n":[1]}})", Kind::data,
                "extra.n: invalid type: sequence, expected i32"},
        // The first error wins: the shape is refused before the broken rest is seen.
        Refusal{R"({"name":5, !!!)", Kind::data, "name: invalid type: integer `5`, expected a string"}));

// What counts is that the member was seen, not what it held: `note` given first as null and then
// as "x" is refused like two equal names. The path leads to the record that holds the repeat, as
// in `items[1]`.
TEST(JsonDecode, DuplicateMembersAreRefusedWhereverTheyAre) {
  struct Case {
    const char* body;
    const char* detail;
  } cases[] = {
      {R"({"name":"a","name":"a","count":1,"items":[]})", "duplicate field `name`"},
      {R"({"name":"a","count":1,"items":[],"note":null,"note":"x"})", "duplicate field `note`"},
      {R"({"name":"a","count":1,"items":[],"extra":{"name":"e","n":1,"n":2}})",
       "extra: duplicate field `n`"},
      {R"({"name":"a","count":1,"items":[{"name":"a"},{"name":"b","name":"c"}]})",
       "items[1]: duplicate field `name`"},
  };
  for (const auto& c : cases) {
    auto r = json::decode<Outer>(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().kind, Kind::data) << c.body;
    EXPECT_EQ(detail_of(r.error()), c.detail) << c.body;
  }
  // Unknown members may repeat: they are not part of the record.
  EXPECT_TRUE(json::decode<Inner>(R"({"name":"a","x":1,"x":2})"));
}

// Turns decoding into a plain function of the body, so that one table can hold cases for different
// record types through a single function pointer type. A body that decodes after all yields the
// message "decoded", which matches no case and so fails the comparison without error() being read.
template <class T>
davrel::json::DecodeError decode_error(std::string_view body) {
  auto r = json::decode<T>(body);
  return r ? davrel::json::DecodeError{Kind::data, "decoded"} : r.error();
}

// Too few elements do not fit the record; a further element is data left
// after the record, reported where it starts.
TEST(JsonDecode, RecordArrayFormRefusesWrongLength) {
  struct Case {
    const char* body;
    davrel::json::DecodeError (*decode)(std::string_view);
    Kind kind;
    const char* message;
  } cases[] = {
      {R"(["n"])", decode_error<Inner>, Kind::data,
       "invalid length 1, expected struct Inner with 2 elements at line 1 column 5"},
      {R"(["n", 1, 2])", decode_error<Inner>, Kind::syntax, "trailing characters at line 1 column 9"},
      {"[\"n\", 1,\n  {}]", decode_error<Inner>, Kind::syntax, "trailing characters at line 2 column 2"},
      {R"(["n", 1, ])", decode_error<Inner>, Kind::syntax, "trailing comma at line 1 column 9"},
      {R"({"name":"x","count":1,"items":[],"extra":["e",1,!]})", decode_error<Outer>, Kind::syntax,
       "extra: trailing characters at line 1 column 48"},
      // The bodies of three routes: a text vantle, a message edit, the page settings.
      {R"(["general", null, null, 0, "extra"])", decode_error<davrel::channels::CreateTextVantleRequest>,
       Kind::syntax, "trailing characters at line 1 column 27"},
      {R"(["edited", "again"])", decode_error<davrel::channels::EditMessageRequest>, Kind::syntax,
       "trailing characters at line 1 column 11"},
      {R"(["wall","quick",null,null,null,null,null,1.0,0,[],[],true,true,null,"x"])",
       decode_error<davrel::social::profile::UpdateSocialSettingsRequest>, Kind::syntax,
       "trailing characters at line 1 column 68"},
  };
  for (const auto& c : cases) {
    auto e = c.decode(c.body);
    EXPECT_EQ(e.kind, c.kind) << c.body;
    EXPECT_EQ(e.message, c.message) << c.body;
  }
}

// Each case sits at or just past a bound of its type, such as 127 and 128 for i8. The last one
// shows that "-0" is read as an integer.
TEST(JsonDecode, IntegersAreCheckedAgainstTheirWidth) {
  struct Case {
    const char* field;
    const char* value;
    bool ok;
    // Stays empty for accepted values, where it is not looked at.
    const char* expected;  // type name in the refusal
  } cases[] = {
      {"i8", "127", true, ""},        {"i8", "-128", true, ""},
      {"i8", "128", false, "i8"},     {"i8", "-129", false, "i8"},
      {"u8", "255", true, ""},        {"u8", "256", false, "u8"},
      {"u8", "-1", false, "u8"},      {"i16", "-32768", true, ""},
      {"i16", "32768", false, "i16"}, {"u16", "65535", true, ""},
      {"u16", "65536", false, "u16"}, {"i32", "2147483647", true, ""},
      {"i32", "2147483648", false, "i32"}, {"i32", "-2147483649", false, "i32"},
      {"u32", "4294967295", true, ""}, {"u32", "4294967296", false, "u32"},
      {"i64", "9223372036854775807", true, ""}, {"i64", "-9223372036854775808", true, ""},
      {"u64", "18446744073709551615", true, ""}, {"u64", "-1", false, "u64"},
      {"i32", "-0", true, ""},
  };
  for (const auto& c : cases) {
    std::string body = "{";
    // Writes all eight members and gives 0 to every one except the member under test, because
    // strcmp returns nonzero for names that differ. For `i8` and 128 the body begins
    // `{"i8":128,"u8":0,`. Without the zeros each accepted case would be refused for a missing
    // field. The size check leaves out the comma before the first member.
    for (const char* f : {"i8", "u8", "i16", "u16", "i32", "u32", "i64", "u64"})
      body += std::string(body.size() > 1 ? "," : "") + "\"" + f + "\":" + (strcmp(f, c.field) ? "0" : c.value);
    body += "}";
    auto r = json::decode<Widths>(body);
    EXPECT_EQ(bool(r), c.ok) << body << (r ? "" : " → " + r.error().message);
    // The detail is compared only when a refusal was both expected and received. A mismatch
    // between the two has already been reported above, and error() may not be read on a success.
    if (!r && !c.ok) {
      EXPECT_EQ(r.error().kind, Kind::data);
      EXPECT_EQ(detail_of(r.error()), std::string(c.field) + ": invalid value: integer `" + c.value +
                                          "`, expected " + c.expected);
    }
  }
  // Beyond 64 bits a number can only be a floating-point one.
  auto big = json::decode<Widths>(R"({"u64":18446744073709551616})");
  ASSERT_FALSE(big);
  // The number is 2 to the power of 64, which a double holds exactly, so the message shows the
  // same digits with ".0" added. The body has no other member, yet the type error is reported,
  // since absent members are looked for only after the object has been read.
  EXPECT_EQ(detail_of(big.error()), "u64: invalid type: floating point `18446744073709551616.0`, expected u64");
}

// Each body ends at the member it is about. `{"b":1}` lacks nearly everything and is still refused
// for `b`, because values are checked as they are read.
TEST(JsonDecode, ScalarRefusals) {
  struct Case {
    const char* body;
    const char* detail;
  } cases[] = {
      {R"({"b":1})", "b: invalid type: integer `1`, expected a boolean"},
      {R"({"b":true,"d":"1"})", "d: invalid type: string \"1\", expected f64"},
      {R"({"b":true,"d":1,"f":1,"id":"not-a-uuid"})",
       "id: invalid value: string \"not-a-uuid\", expected a UUID string"},
      {R"({"b":true,"d":1,"f":1,"id":"2a7f1c8e-3b4d-4e5f-8a9b-0c1d2e3f4a5b","at":"yesterday"})",
       "at: invalid value: string \"yesterday\", expected an RFC 3339 timestamp"},
      {R"({"b":true,"d":1,"f":1,"id":"2a7f1c8e-3b4d-4e5f-8a9b-0c1d2e3f4a5b","at":"2026-04-01T00:00:00Z"})",
       "missing field `any`"},
      // Beyond what the nanosecond clock holds: refused, never wrapped around.
      {R"({"b":true,"d":1,"f":1,"id":"2a7f1c8e-3b4d-4e5f-8a9b-0c1d2e3f4a5b","at":"4026-04-01T00:00:00Z"})",
       "at: invalid value: string \"4026-04-01T00:00:00Z\", expected an RFC 3339 timestamp"},
      {R"({"b":true,"d":1,"f":1,"id":"2a7f1c8e-3b4d-4e5f-8a9b-0c1d2e3f4a5b","at":"1000-01-01T00:00:00Z"})",
       "at: invalid value: string \"1000-01-01T00:00:00Z\", expected an RFC 3339 timestamp"},
  };
  // For the two far years: signed 64-bit nanoseconds counted from 1970 reach from about 1677 to
  // 2262, so 4026 and 1000 lie beyond either end.
  for (const auto& c : cases) {
    auto r = json::decode<Scalars>(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().kind, Kind::data) << c.body;
    EXPECT_EQ(detail_of(r.error()), c.detail) << c.body;
  }
}

TEST(JsonDecode, ErrorNamesLineAndColumn) {
  auto r = json::decode<Inner>("{\n  \"name\": 5\n}");
  ASSERT_FALSE(r);
  // The second line is `  "name": 5`, and its 11th byte is the 5, the last one read when the type
  // is refused.
  EXPECT_EQ(r.error().message, "name: invalid type: integer `5`, expected a string at line 2 column 11");
}

// Repeats `open` and then `close`, each `depth` times. An opening that ends in a colon needs an
// innermost value, so 0 is put there: `{"k":` at depth 2 gives `{"k":{"k":0}}`, while brackets at
// depth 2 give `[[]]`. `open` must not be empty, as its last character is read.
std::string nested(const std::string& open, const std::string& close, int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open;
  if (open.back() == ':') s += "0";
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

TEST(JsonDecode, DepthIsBounded) {
  // The record itself is level 1, so its members may hold 127 more levels.
  auto ok_skip = json::decode<Inner>(R"({"name":"a","x":)" + nested("[", "]", 127) + "}");
  // One level for the record and 127 for the brackets make 128, the deepest body accepted. This
  // one goes through the skipping of an unknown member.
  EXPECT_TRUE(ok_skip) << ok_skip.error().message;
  // The same bound is kept by the path that builds a boost::json::value, which must not accept
  // less than the skipping path. Here the total is 1 + 126 levels.
  auto ok_any = json::decode<Scalars>(R"({"b":true,"d":1,"f":1,"id":"2a7f1c8e-3b4d-4e5f-8a9b-0c1d2e3f4a5b",)"
                                      R"("at":"2026-04-01T00:00:00Z","any":)" +
                                      nested("{\"k\":", "}", 126) + "}");
  EXPECT_TRUE(ok_any) << ok_any.error().message;

  // One level more than above, 129 in all, is refused for arrays and objects alike.
  for (const std::string& body : {R"({"name":"a","x":)" + nested("[", "]", 128) + "}",
                                  R"({"name":"a","x":)" + nested("{\"k\":", "}", 128) + "}"}) {
    auto r = json::decode<Inner>(body);
    ASSERT_FALSE(r);
    // Too much depth counts as a syntax refusal, although the text itself is well-formed JSON.
    EXPECT_EQ(r.error().kind, Kind::syntax);
    EXPECT_EQ(detail_of(r.error()), "recursion limit exceeded");
  }
  // Hostile nesting costs no stack: skipping is iterative.
  auto deep = json::decode<boost::json::value>(nested("[", "]", 200000));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().kind, Kind::syntax);
  EXPECT_EQ(detail_of(deep.error()), "recursion limit exceeded");
}

TEST(JsonDecode, TwoMegabyteBodyDecodes) {
  // The text is 2097088 bytes, and the 11 bytes around it make a body of 2097099, just under 2
  // MiB. Comparing the sizes afterwards shows that nothing was cut off.
  std::string big(2 * 1024 * 1024 - 64, 'x');
  auto r = json::decode<Inner>(R"({"name":")" + big + R"("})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->name.size(), big.size());
}

}  // namespace
