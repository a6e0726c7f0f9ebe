// The runtime description of records that the API document is built from.
#include <gtest/gtest.h>

#include "json/json.hpp"

namespace it {
using davrel::Timestamp;
using davrel::Uuid;
namespace json = davrel::json;

struct Owner {
  Uuid id;
};
BOOST_DESCRIBE_STRUCT(Owner, (), (id))

struct VantleThing {
  Uuid id;
  std::string name;
  std::optional<std::string> description;
  int64_t size = 0;
  int32_t position = 0;
  float ratio = 0;
  bool is_public = false;
  Timestamp created_at;
  std::optional<Owner> owner;
  std::vector<Owner> owners;
  boost::json::value data;
  // Described as both nullable and not required, just like a std::optional, although the encoder
  // treats the two differently when empty.
  json::Omittable<std::string> email;

  static constexpr std::string_view json_description = "A thing with every kind of field";
  // Entries are matched by member name, so their order and gaps do not matter, and a member
  // without one has an empty description. The third value replaces the format that the type would
  // give: `email` would otherwise have none, like `name`.
  static constexpr json::FieldDoc json_field_docs[] = {
      {"name", "Display name"},
      {"email", "Where to write", "email"},
  };
};
BOOST_DESCRIBE_STRUCT(VantleThing, (),
                      (id, name, description, size, position, ratio, is_public, created_at, owner, owners,
                       data, email))

struct Renamed {
  // Takes the place of the C++ struct name in the description.
  static constexpr std::string_view json_name = "MessageResponse";
  std::string message;
};
BOOST_DESCRIBE_STRUCT(Renamed, (), (message))

// An extension keeps the base's field docs (its own win) but not the
// base's name or description.
struct ThingDetail : VantleThing {
  std::int64_t views = 0;
  // This array hides the base's one from ordinary member lookup, so the base's docs have to be
  // gathered from the base itself. `name` is documented in both, and the text given here is used.
  static constexpr json::FieldDoc json_field_docs[] = {{"views", "Times shown"}, {"name", "Shown name"}};
};
BOOST_DESCRIBE_STRUCT(ThingDetail, (VantleThing), (views))

struct RenamedDetail : Renamed {
  // C++ lookup of json_name in this struct would find the inherited one. The description must tell
  // an own declaration from an inherited one, or both structs would be called "MessageResponse".
  bool urgent = false;
};
BOOST_DESCRIBE_STRUCT(RenamedDetail, (Renamed), (urgent))
}  // namespace it

namespace {
using namespace it;
using davrel::json::TypeKind;

TEST(JsonInfo, RecordDescriptionCarriesWhatTheSchemaNeeds) {
  const auto& ri = json::record_info<VantleThing>();
  EXPECT_EQ(ri.name, "VantleThing");
  EXPECT_EQ(ri.description, "A thing with every kind of field");

  // The rows are compared by position, so they must follow the described order of VantleThing. A
  // new member there needs a row at the same place.
  struct Expect {
    const char* name;
    TypeKind kind;
    const char* format;
    bool nullable;
    bool required;
    const char* description;
  } expect[] = {
      {"id", TypeKind::string, "uuid", false, true, ""},
      {"name", TypeKind::string, "", false, true, "Display name"},
      {"description", TypeKind::string, "", true, false, ""},
      {"size", TypeKind::integer, "int64", false, true, ""},
      {"position", TypeKind::integer, "int32", false, true, ""},
      {"ratio", TypeKind::number, "float", false, true, ""},
      {"is_public", TypeKind::boolean, "", false, true, ""},
      {"created_at", TypeKind::string, "date-time", false, true, ""},
      {"owner", TypeKind::record, "", true, false, ""},
      {"owners", TypeKind::array, "", false, true, ""},
      {"data", TypeKind::any, "", false, true, ""},
      {"email", TypeKind::string, "email", true, false, "Where to write"},
  };
  // Stops the test on a different count, because the loop uses one index for both lists.
  ASSERT_EQ(ri.fields.size(), std::size(expect));
  for (size_t i = 0; i < ri.fields.size(); ++i) {
    const auto& f = ri.fields[i];
    const auto& e = expect[i];
    EXPECT_EQ(f.name, e.name);
    EXPECT_EQ(f.type.kind, e.kind) << e.name;
    EXPECT_EQ(f.type.format, e.format) << e.name;
    EXPECT_EQ(f.type.nullable, e.nullable) << e.name;
    EXPECT_EQ(f.required, e.required) << e.name;
    EXPECT_EQ(f.description, e.description) << e.name;
  }
  // Index 8 is `owner`. Being optional only sets the nullable flag, and the record stays directly
  // reachable without a wrapper in between.
  EXPECT_EQ(ri.fields[8].type.record().name, "Owner");
  // Index 9 is `owners`. An array's description leads to its element type, and from there to the
  // record.
  const auto& element = ri.fields[9].type.element();
  EXPECT_EQ(element.kind, TypeKind::record);
  EXPECT_EQ(element.record().name, "Owner");

  EXPECT_EQ(json::record_info<Renamed>().name, "MessageResponse");
  EXPECT_EQ(json::type_info<std::vector<int64_t>>().element().format, "int64");
}

TEST(JsonInfo, AnExtensionListsTheBaseFieldsFirstUnderItsOwnName) {
  const auto& base = json::record_info<VantleThing>();
  const auto& ri = json::record_info<ThingDetail>();
  EXPECT_EQ(ri.name, "ThingDetail");
  EXPECT_EQ(ri.description, "");
  // The base has 12 fields and `views` makes 13. As the base's fields come first, they keep their
  // indexes: 1 is still `name` and 11 is `email`.
  ASSERT_EQ(ri.fields.size(), base.fields.size() + 1);
  for (size_t i = 0; i < base.fields.size(); ++i) EXPECT_EQ(ri.fields[i].name, base.fields[i].name);
  EXPECT_EQ(ri.fields[1].description, "Shown name");
  EXPECT_EQ(ri.fields[11].description, "Where to write");
  // The format set by the base's docs is inherited together with the description, even though
  // ThingDetail has docs of its own.
  EXPECT_EQ(ri.fields[11].type.format, "email");
  EXPECT_EQ(ri.fields.back().name, "views");
  EXPECT_EQ(ri.fields.back().description, "Times shown");

  const auto& renamed = json::record_info<RenamedDetail>();
  EXPECT_EQ(renamed.name, "RenamedDetail");
  ASSERT_EQ(renamed.fields.size(), 2u);
  EXPECT_EQ(renamed.fields[0].name, "message");
  EXPECT_TRUE(renamed.fields[0].required);
}

}  // namespace
