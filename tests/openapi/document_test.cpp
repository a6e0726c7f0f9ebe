/*
 * Checks the OpenAPI document built from the fixture's router, as exact JSON text and as
 * structure. The document is serialised and parsed back once, and the small helpers at the top
 * read paths, schemas and key order out of that one parsed value. Cases the fixture does not hold,
 * such as refused operations, replaced schemas and repeated statuses, are built by hand inside
 * their tests. The CheckComplete tests compare the served routes with the document, first as built
 * and then with copies altered to provoke particular messages.
 */
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "openapi/docs.hpp"
#include "openapi/document.hpp"
#include "openapi/fixture.hpp"
#include "openapi/schema.hpp"

using namespace openapitest;
namespace json = boost::json;

namespace inherit {
// A record written out, and the same fields as a base and its extension.
struct FlatReport {
  davrel::Uuid id;
  std::optional<std::string> reason;
  davrel::Timestamp created_at;
  std::vector<BadgeResponse> badges;
  static constexpr davrel::json::FieldDoc json_field_docs[] = {{"reason", "Why"}};
};
// The member list given here sets the order of the required list, so it must run in the same order
// as the base followed by its extension, or the comparison of the two schemas fails.
BOOST_DESCRIBE_STRUCT(FlatReport, (), (id, reason, created_at, badges))
struct ReportBase {
  davrel::Uuid id;
  std::optional<std::string> reason;
  davrel::Timestamp created_at;
  // The text for reason sits on the base and not on the extension, so the extension's schema
  // equals the flat one only if inherited fields bring their descriptions with them.
  static constexpr davrel::json::FieldDoc json_field_docs[] = {{"reason", "Why"}};
};
BOOST_DESCRIBE_STRUCT(ReportBase, (), (id, reason, created_at))
struct ReportWithBadges : ReportBase {
  std::vector<BadgeResponse> badges;
};
// Lists the struct's own member and names the base separately. The inherited members are reached
// through that base entry; without it, description would see badges alone.
BOOST_DESCRIBE_STRUCT(ReportWithBadges, (ReportBase), (badges))
}  // namespace inherit

namespace {

// Parses the serialised text instead of using the in-memory document, so the tests look at what a
// reader of the text gets. The static value is made on the first call and lives until the program
// ends, which keeps the references returned by the helpers below valid.
const json::value& doc_value() {
  static const json::value v = json::parse(fixture().document.serialize());
  return v;
}
const json::object& doc_json() { return doc_value().as_object(); }

const json::object& schemas() { return doc_json().at("components").at("schemas").as_object(); }

// Boost.JSON objects iterate in insertion order, and parsing inserts in text order. The list
// therefore shows the order in which keys were written, which is what lets ElementsAre check
// ordering and not just presence.
std::vector<std::string> keys(const json::object& o) {
  std::vector<std::string> out;
  for (const auto& kv : o) out.emplace_back(kv.key());
  return out;
}

std::string compact(const json::value& v) { return json::serialize(v); }

// The method is the lower-case key used in the document, such as "get". An absent path or method
// makes at() throw, which fails the calling test at once.
const json::object& op(const char* path, const char* method) {
  return doc_json().at("paths").at(path).at(method).as_object();
}

// Every `properties` object anywhere below `v`, with where it was found.
void each_properties(const json::value& v, const std::string& where,
                     std::vector<std::pair<std::string, const json::object*>>& out) {
  // Recursive walk over objects and arrays; scalars end it. The collected pointers refer into v,
  // so v must outlive the list.
  if (auto* o = v.if_object()) {
    for (const auto& kv : *o) {
      // The recorded place is that of the enclosing schema, without "properties" itself. For
      // UserResponse the path grows from "" through "/components" and "/components/schemas" to
      // "/components/schemas/UserResponse".
      if (kv.key() == "properties" && kv.value().is_object()) out.emplace_back(where, &kv.value().as_object());
      // Goes on into a properties object just collected too, so object schemas written inline
      // inside a field are found as well.
      each_properties(kv.value(), where + "/" + std::string(kv.key()), out);
    }
  } else if (auto* a = v.if_array()) {
    // Array elements share the suffix "[]" without an index, so the recorded place is a hint for
    // failure messages and not a unique address.
    for (const auto& e : *a) each_properties(e, where + "[]", out);
  }
}

}  // namespace

// Comparing whole text also pins member order: the properties are sorted (database, status,
// version), while required keeps status, database, version.
TEST(Document, HealthOperationAndSchemaAreExactlyAsServed) {
  EXPECT_EQ(compact(doc_json().at("paths").at("/health")),
            R"({"get":{"tags":["health"],"summary":"Health check endpoint","operationId":"health_check",)"
            R"("responses":{"200":{"description":"Server is healthy","content":{"application/json":)"
            R"({"schema":{"$ref":"#/components/schemas/HealthResponse"}}}}}}})");
  EXPECT_EQ(compact(schemas().at("HealthResponse")),
            R"({"type":"object","properties":{"database":{"type":"string"},"status":{"type":"string"},)"
            R"("version":{"type":"string"}},"required":["status","database","version"]})");
}

TEST(Document, RootInfoAndComponentsInTheirFixedShape) {
  const std::string text = fixture().document.serialize();
  // The expected prefix stops just after paths is opened, so adding a route to the fixture does
  // not disturb this check.
  EXPECT_TRUE(text.starts_with(
      R"({"openapi":"3.1.0","info":{"title":"Davrel API","description":"The Davrel Realtime Network API",)"
      R"("license":{"name":"MIT","identifier":"MIT"},"version":"0.1.0"},"paths":{)"))
      << text.substr(0, 200);
  EXPECT_THAT(keys(doc_json()), ::testing::ElementsAre("openapi", "info", "paths", "components"));
  EXPECT_THAT(keys(doc_json().at("components").as_object()), ::testing::ElementsAre("schemas", "securitySchemes"));
  EXPECT_EQ(compact(doc_json().at("components").at("securitySchemes")),
            R"({"bearer":{"type":"http","scheme":"bearer"}})");
  // Compact (re-serialising the parsed text changes nothing), and the
  // same bytes every time.
  EXPECT_EQ(text, json::serialize(doc_json()));
  // A second serialisation of the same document must match the first byte for byte; doc_json()
  // relies on one such text standing for them all.
  EXPECT_EQ(text, fixture().document.serialize());
}

TEST(Document, MapsAreInByteOrderAndRequiredInDeclarationOrder) {
  // In byte order a path comes before any longer path it begins, so "/api/v1/vantles" precedes
  // "/api/v1/vantles/{slug}/members".
  EXPECT_THAT(keys(doc_json().at("paths").as_object()),
              ::testing::ElementsAre("/api/v1/auth/logout", "/api/v1/changelog", "/api/v1/social/posts/{id}",
                                     "/api/v1/users/me/profile", "/api/v1/vantles", "/api/v1/vantles/{slug}/members",
                                     "/health"));
  // Nested records were registered although only ProfileResponse names
  // them; StatusInfo only through an optional field.
  EXPECT_THAT(keys(schemas()), ::testing::ElementsAre("BadgeResponse", "CreatePostRequest", "HealthResponse",
                                                       "MessageResponse", "ProfileResponse", "RefreshRequest",
                                                       "StatusInfo", "UserResponse"));
  std::vector<std::pair<std::string, const json::object*>> all;
  each_properties(doc_value(), "", all);
  // Guards the loop below, which would pass without checking anything if the walk found nothing.
  // Eight is the number of component schemas listed above. ASSERT stops the test here instead of
  // going on with a short list.
  ASSERT_GE(all.size(), 8u);
  for (const auto& [where, props] : all) {
    auto k = keys(*props);
    EXPECT_TRUE(std::is_sorted(k.begin(), k.end())) << where;
  }
  // Here the two orders differ visibly: id, username, created_at as declared, against created_at,
  // id, username once sorted. avatar_url is a property but is not required.
  EXPECT_EQ(compact(schemas().at("UserResponse").at("required")), R"(["id","username","created_at"])");
  EXPECT_THAT(keys(schemas().at("UserResponse").at("properties").as_object()),
              ::testing::ElementsAre("avatar_url", "created_at", "id", "username"));
}

TEST(Document, FieldsRenderByKind) {
  const auto& p = schemas().at("ProfileResponse").as_object();
  EXPECT_EQ(p.at("description"), "A user's public profile");
  const auto& props = p.at("properties").as_object();
  // One row for each of twelve fields. A nullable scalar adds "null" to its type and keeps its
  // format, as in pinned, whereas a nullable record needs oneOf because a $ref has no type to
  // extend, as in status. The empty schema of settings accepts any JSON value.
  const std::pair<const char*, const char*> cases[] = {
      {"user", R"({"$ref":"#/components/schemas/UserResponse"})"},
      {"status", R"({"oneOf":[{"type":"null"},{"$ref":"#/components/schemas/StatusInfo"}]})"},
      {"badges", R"({"type":"array","items":{"$ref":"#/components/schemas/BadgeResponse"}})"},
      {"tags", R"({"type":"array","items":{"type":"string"}})"},
      {"settings", R"({})"},
      {"score", R"({"type":"number","format":"float","description":"Average rating"})"},
      {"rank", R"({"type":"integer","format":"int32"})"},
      {"posts", R"({"type":"integer","format":"int64"})"},
      {"verified", R"({"type":"boolean"})"},
      {"pinned", R"({"type":["integer","null"],"format":"int64"})"},
      {"last_seen", R"({"type":["string","null"],"format":"date-time"})"},
      {"website", R"({"type":["string","null"],"format":"uri","description":"Home page"})"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(compact(props.at(name)), want) << name;
  // Of the twelve fields above, the four that admit null (status, pinned, last_seen, website) are
  // left out. settings stays in, since accepting any value does not make a field optional.
  EXPECT_EQ(compact(p.at("required")),
            R"(["user","badges","tags","settings","score","rank","posts","verified"])");
  EXPECT_EQ(compact(schemas().at("UserResponse").at("properties").at("id")), R"({"type":"string","format":"uuid"})");
  EXPECT_EQ(compact(schemas().at("MessageResponse")),
            R"({"type":"object","properties":{"message":{"type":"string"}},"required":["message"]})");
  // A record without required fields has no `required` list.
  EXPECT_EQ(compact(openapi::record_schema(davrel::json::record_info<Paging>())),
            R"({"type":"object","properties":{"limit":{"type":["integer","null"],"format":"int64"},)"
            R"("page":{"type":["integer","null"],"format":"int64"}}})");
}

// Folding shared fields into a base changes nothing in the document: the
// same properties, the same required list in the same order, and the
// records nested in inherited fields registered too.
TEST(Document, AnExtensionIsDescribedAsItsFieldsWrittenOut) {
  using namespace inherit;
  EXPECT_EQ(compact(openapi::record_schema(davrel::json::record_info<ReportWithBadges>())),
            compact(openapi::record_schema(davrel::json::record_info<FlatReport>())));
  // The comparison above would also hold if both schemas were wrong in the same way, so the list
  // itself is pinned: inherited fields first, then badges, with the optional reason absent.
  EXPECT_EQ(compact(openapi::record_schema(davrel::json::record_info<ReportWithBadges>()).at("required")),
            R"(["id","created_at","badges"])");
  openapi::Components c;
  c.add<ReportWithBadges>();
  // The base gets no component of its own, because its fields are written into the extension's
  // schema. BadgeResponse is there because badges names it.
  EXPECT_THAT(keys(c.to_json().at("schemas").as_object()), ::testing::ElementsAre("BadgeResponse", "ReportWithBadges"));
}

TEST(Document, OperationsCarryParametersBodiesResponsesAndSecurity) {
  // Parameters keep the order in which the operation lists them: slug, then page and limit as
  // Paging declares them. The Paging schema, in contrast, sorts limit before page.
  EXPECT_EQ(compact(op("/api/v1/vantles/{slug}/members", "get").at("parameters")),
            R"([{"name":"slug","in":"path","description":"Vantle slug","required":true,"schema":{"type":"string"}},)"
            R"({"name":"page","in":"query","required":false,"schema":{"type":["integer","null"],"format":"int64"}},)"
            R"({"name":"limit","in":"query","required":false,"schema":{"type":["integer","null"],"format":"int64"}}])");
  // A list has no component name of its own; the array is written in place and only its item type
  // is a reference.
  EXPECT_EQ(compact(op("/api/v1/vantles/{slug}/members", "get").at("responses")),
            R"({"200":{"description":"Member list","content":{"application/json":{"schema":)"
            R"({"type":"array","items":{"$ref":"#/components/schemas/UserResponse"}}}}}})");
  // An optional body: null or the record, and no `required` key.
  EXPECT_EQ(compact(op("/api/v1/auth/logout", "post").at("requestBody")),
            "{\"description\":\"Optional \xE2\x80\x94 refresh token to revoke\",\"content\":{\"application/json\":"
            "{\"schema\":{\"oneOf\":[{\"type\":\"null\"},{\"$ref\":\"#/components/schemas/RefreshRequest\"}]}}}}");
  const auto& update = op("/api/v1/social/posts/{id}", "patch");
  // The fixture gives this body an empty description, and the key is then left out instead of
  // being written as an empty string.
  EXPECT_EQ(compact(update.at("requestBody")),
            R"({"content":{"application/json":{"schema":{"$ref":"#/components/schemas/CreatePostRequest"}}},)"
            R"("required":true})");
  EXPECT_EQ(update.at("description"), "Only the author may edit.\n\nThe content is replaced whole.");
  EXPECT_THAT(keys(update.at("responses").as_object()), ::testing::ElementsAre("200", "403", "404"));
  // A response registered without a schema has a description and no content member.
  EXPECT_EQ(compact(update.at("responses").at("403")), R"({"description":"Not the author"})");
  // The empty list holds the scopes, which plain bearer authentication does not have. The name
  // must match the entry under securitySchemes.
  EXPECT_EQ(compact(update.at("security")), R"([{"bearer":[]}])");
  EXPECT_EQ(compact(op("/api/v1/social/posts/{id}", "delete").at("responses")),
            R"({"204":{"description":"Post deleted"}})");

  // Public operations name no security at all; every operation has one tag.
  const std::map<std::string, std::string> tag_of = {
      {"health_check", "health"}, {"logout", "auth"},         {"get_post", "social"},
      {"update_post", "social"},  {"delete_post", "social"},  {"get_profile", "users"},
      {"list_members", "vantles"}, {"create_vantle", "vantles"}, {"list_changelog", "changelog"}};
  const std::set<std::string> public_ops = {"health_check", "logout", "get_post", "list_changelog"};
  size_t seen = 0;
  for (const auto& item : doc_json().at("paths").as_object()) {
    for (const auto& m : item.value().as_object()) {
      const auto& o = m.value().as_object();
      std::string id(o.at("operationId").as_string());
      ++seen;
      // at() throws on an operationId missing from the table, so a newly documented route in the
      // fixture needs a row here, and a place in public_ops if it carries no security.
      EXPECT_EQ(compact(o.at("tags")), "[\"" + tag_of.at(id) + "\"]") << id;
      EXPECT_EQ(o.contains("security"), !public_ops.contains(id)) << id;
    }
  }
  // The loop cannot notice an operation that is absent from the document; the count can. The table
  // has nine rows.
  EXPECT_EQ(seen, tag_of.size());
}

// The order of methods within a path does not depend on registration order, nor on which router
// group supplied each one.
TEST(Document, PathItemsGatherMethodsInTheirFixedOrder) {
  // Registered patch, delete (signed-in group), then get (public group).
  EXPECT_THAT(keys(doc_json().at("paths").at("/api/v1/social/posts/{id}").as_object()),
              ::testing::ElementsAre("get", "delete", "patch"));
  // The undocumented route leaves no trace.
  EXPECT_FALSE(doc_json().at("paths").as_object().contains("/api/v1/admin/changelog"));

  // Method names are accepted in either case and written in lower case, so "get" collides with the
  // earlier "GET" and is refused. CONNECT is refused because an OpenAPI path item has no field for
  // it.
  openapi::Document d;
  json::object first{{"operationId", "first"}};
  json::object second{{"operationId", "second"}};
  EXPECT_TRUE(d.add_operation("/x", "PATCH", first));
  EXPECT_TRUE(d.add_operation("/x", "GET", second));
  EXPECT_FALSE(d.add_operation("/x", "get", first));  // the first one stays
  EXPECT_FALSE(d.add_operation("/x", "CONNECT", first));
  EXPECT_TRUE(d.add_operation("/a", "trace", first));
  // "/a" was added last and comes first, since paths are sorted. The get entry still holds
  // "second", which shows that the refused call changed nothing.
  EXPECT_EQ(compact(d.to_json().at("paths")),
            R"({"/a":{"trace":{"operationId":"first"}},"/x":{"get":{"operationId":"second"},)"
            R"("patch":{"operationId":"first"}}})");
}

// Schemas follow the opposite rule to operations: a second add under the same name wins, while a
// second operation for the same path and method is refused. Zeta was added first but is written
// after Alpha, in name order.
TEST(Document, LaterRegistrationReplacesAndKeepsTheNamesPlace) {
  openapi::Components c;
  c.add("Zeta", json::object{{"type", "string"}});
  c.add("Alpha", json::object{{"type", "object"}});
  c.add("Zeta", json::object{{"type", "integer"}});
  EXPECT_EQ(compact(c.to_json()), R"({"schemas":{"Alpha":{"type":"object"},"Zeta":{"type":"integer"}}})");
  // With nothing registered, the schemas key is left out too.
  EXPECT_EQ(compact(openapi::Components{}.to_json()), "{}");

  // The registration list comes first; the records named by operations
  // are registered after it and replace what it stored under their names.
  web::SchemaRef stale{"UserResponse", [](openapi::Components& c) {
                         // A SchemaRef pairs a name with a callback that stores schemas when run,
                         // so the test can put any object under a real record's name.
                         c.add("UserResponse", json::object{{"description", "stale"}});
                       }};
  auto doc = openapi::build_document(fixture().routes, {stale});
  // The stale entry is gone because list_members names UserResponse, and that registration runs
  // after the list.
  EXPECT_EQ(compact(*doc.components.find("UserResponse")), compact(schemas().at("UserResponse")));
  // Registered only by the list, it stays as the list made it.
  web::SchemaRef extra{"Extra", [](openapi::Components& c) { c.add("Extra", json::object{{"type", "null"}}); }};
  doc = openapi::build_document(fixture().routes, {extra});
  EXPECT_EQ(compact(*doc.components.find("Extra")), R"({"type":"null"})");
}

TEST(Document, ExtraMembersMergeAndExtraTagsComeFirst) {
  web::Operation o;
  o.operation_id = "x";
  // Members of extra that the operation also writes are merged, as with tags, where "legacy" lands
  // before the module's tag. The others follow at the end, like deprecated.
  o.extra = json::object{{"tags", json::array{"legacy"}}, {"deprecated", true}};
  // responses is written even when it is empty.
  EXPECT_EQ(compact(openapi::operation_object(o, "vantles")),
            R"({"tags":["legacy","vantles"],"operationId":"x","responses":{},"deprecated":true})");
}

TEST(Document, ResponsesAscendByStatusWhateverTheListedOrder) {
  web::Operation o;
  o.operation_id = "x";
  auto answer = [](int status, std::string description) {
    web::ResponseDoc r;
    r.status = status;
    r.description = std::move(description);
    return r;
  };
  // Out of order and with 404 twice. The result runs 200, 201, 401, 404, and the first text given
  // for 404 is kept.
  o.responses = {answer(404, "Not found"), answer(200, "Done"), answer(401, "Not signed in"),
                 answer(404, "Second answer"), answer(201, "Made")};
  const auto built = openapi::operation_object(o, "vantles");
  EXPECT_THAT(keys(built.at("responses").as_object()), ::testing::ElementsAre("200", "201", "401", "404"));
  EXPECT_EQ(built.at("responses").at("404").at("description"), "Not found");
}

TEST(CheckComplete, TheFixtureIsComplete) {
  // served includes the documentation routes and the administrators' changelog, neither of which
  // has an operation; undocumented() names them, so nothing is left to report.
  EXPECT_THAT(openapi::check_complete(fixture().served, fixture().document, undocumented()), ::testing::IsEmpty());
}

TEST(CheckComplete, ReportsEachKindOfMismatch) {
  const auto& routes = fixture().served;
  // Looks for a part of a message anywhere in the list, so the checks below do not depend on the
  // order of the reports.
  auto contains = [](const std::vector<std::string>& v, std::string_view part) {
    for (const auto& s : v)
      if (s.find(part) != std::string::npos) return true;
    return false;
  };
  // A served route without operation, not named undocumented.
  auto r = openapi::check_complete(routes, fixture().document, openapi::docs_routes());
  // Passing the documentation routes alone leaves the administrators' changelog unexcused, and it
  // must be the single finding.
  EXPECT_THAT(r, ::testing::ElementsAre("GET /api/v1/admin/changelog: the route has no operation description"));

  // A stale undocumented name, and an undocumented route that is documented.
  auto names = undocumented();
  names.push_back({"GET", "/api/v1/gone"});
  names.push_back({"GET", "/health"});
  r = openapi::check_complete(routes, fixture().document, names);
  EXPECT_TRUE(contains(r, "GET /api/v1/gone: named undocumented, but no such route")) << ::testing::PrintToString(r);
  EXPECT_TRUE(contains(r, "GET /health: named undocumented, but the document has an operation")) << r.size();

  // Wrong tag, a second tag, an operation without route, a reused id and a
  // reference to nothing.
  openapi::Document d = fixture().document;
  // Index 0 is the slot of the get operation, as the messages expected below show for both paths.
  d.paths.at("/health").operations[0]->at("tags") = json::array{"system"};
  d.paths.at("/api/v1/changelog").operations[0]->at("tags") = json::array{"changelog", "admin"};
  // This one operation causes three of the five messages: it has no route, it reuses the id of
  // get_post, and its $ref points at no schema. Its tag adds none.
  d.add_operation("/api/v1/orphan", "POST",
                  json::object{{"tags", json::array{"x"}}, {"operationId", "get_post"},
                               {"responses", json::object{{"200", json::object{{"$ref", "#/components/schemas/Nope"}}}}}});
  r = openapi::check_complete(routes, d, undocumented());
  EXPECT_TRUE(contains(r, "GET /health: tagged \"system\", its module is \"health\"")) << ::testing::PrintToString(r);
  EXPECT_TRUE(contains(r, "GET /api/v1/changelog: the operation must carry exactly one tag")) << ::testing::PrintToString(r);
  EXPECT_TRUE(contains(r, "POST /api/v1/orphan: an operation without a route")) << ::testing::PrintToString(r);
  EXPECT_TRUE(contains(r, "operationId \"get_post\" is used twice")) << ::testing::PrintToString(r);
  EXPECT_TRUE(contains(r, "$ref \"#/components/schemas/Nope\" names no component schema")) << ::testing::PrintToString(r);
  // The substring checks would overlook surplus reports; the count rules them out.
  EXPECT_EQ(r.size(), 5u) << ::testing::PrintToString(r);

  // A documented route whose operation is missing from the document.
  d = fixture().document;
  // Starts from a fresh copy, so the earlier changes are gone. HealthResponse remains as a
  // component that no operation refers to, and that is not reported.
  d.paths.erase("/health");
  r = openapi::check_complete(routes, d, undocumented());
  // The wording differs from that for the administrators' changelog: this route was registered
  // with an operation which the document lacks, while that one was registered without any.
  EXPECT_THAT(r, ::testing::ElementsAre("GET /health: no operation in the document"));
}
