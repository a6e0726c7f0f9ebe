// The hub route's description and the `HubResponse` schema, a oneOf of the
// two cards that no single record describes.
#include <boost/json/array.hpp>

#include "domains/hub/hub_routes.hpp"
#include "domains/hub/records.hpp"
#include "openapi/describe.hpp"
#include "openapi/schema.hpp"

namespace davrel::hub {

namespace bj = boost::json;

namespace {

// Points at a component by name; the component itself has to be registered separately, as
// hub_response_schema does.
bj::object ref(std::string_view name) { return {{"$ref", openapi::component_ref(name)}}; }
bj::object array_of(std::string_view name) { return {{"type", "array"}, {"items", ref(name)}}; }
// An enum with a single value, so tag("user") accepts only the string "user". This is what tells
// the two branches of the oneOf apart.
bj::object tag(std::string_view value) { return {{"type", "string"}, {"enum", bj::array{value}}}; }

// Built by hand, so it has to be kept in step with HubUserCard and HubVantleCard: a member added
// to either card appears in the schema only once it is added here, under both properties and
// required.
bj::object hub_response() {
  bj::object user_props;  // properties in ascending order of their names
  user_props["badges"] = array_of("HubBadge");
  // The card holds these links as a free JSON value, so the schema is the one for any such value,
  // not a named record.
  user_props["custom_links"] = openapi::type_schema(json::type_info<bj::value>());
  user_props["entity_type"] = tag("user");
  user_props["status"] = ref("HubStatus");
  user_props["user"] = ref("HubUser");
  user_props["vantles"] = array_of("HubVantle");
  bj::object user{{"type", "object"},
                  {"properties", std::move(user_props)},
                  {"required", bj::array{"user", "badges", "vantles", "custom_links", "status", "entity_type"}}};

  bj::object vantle_props;
  vantle_props["entity_type"] = tag("vantle");
  vantle_props["member_count"] = bj::object{{"type", "integer"}, {"format", "int64"}};
  vantle_props["owner"] = ref("HubOwner");
  vantle_props["vantle"] = ref("HubVantleDetail");
  bj::object vantle{{"type", "object"},
                    {"properties", std::move(vantle_props)},
                    {"required", bj::array{"vantle", "member_count", "owner", "entity_type"}}};
  return {{"oneOf", bj::array{std::move(user), std::move(vantle)}}};
}

}  // namespace

// The callback registers HubResponse together with the six records its references name. Dropping
// one of these lines would leave a $ref pointing at nothing, unless another route happened to
// register the same record.
web::SchemaRef hub_response_schema() {
  return web::SchemaRef{"HubResponse",
                        [](openapi::Components& c) {
                          c.add("HubResponse", hub_response());
                          c.add<HubUser>();
                          c.add<HubBadge>();
                          c.add<HubVantle>();
                          c.add<HubStatus>();
                          c.add<HubVantleDetail>();
                          c.add<HubOwner>();
                        },
                        web::SchemaRef::Shape::ref};
}

web::Operation get_hub_doc() {
  auto op = openapi::describe("Resolve a name from the global namespace and return hub data (public)",
                              {{200, "Hub data"}, {404, "Name not found"}},
                              {openapi::param("name", "Namespace name (username or vantle slug)")});
  // Relies on 200 being the first response listed above; with 404 in front, the card schema would
  // be attached to the error.
  op.responses.front().schema = hub_response_schema();
  return op;
}

}  // namespace davrel::hub
