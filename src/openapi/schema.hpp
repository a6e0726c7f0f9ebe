#pragma once
// Component schemas of the API description, rendered from the runtime view
// of described records (json::record_info), and the registry that names
// them.
//
//   struct AuthResponse { std::string access_token; UserResponse user; };
//   BOOST_DESCRIBE_STRUCT(AuthResponse, (), (access_token, user))
//
//   web::ResponseDoc{200, "Login successful", "application/json", openapi::schema_ref<AuthResponse>()}
//   web::ResponseDoc{200, "Members", "application/json", openapi::schema_ref<std::vector<MemberResponse>>()}
//
// Registering AuthResponse registers UserResponse first, then AuthResponse.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "json/json.hpp"
#include "web/operation.hpp"

namespace davrel::openapi {

// "#/components/schemas/{name}".
std::string component_ref(std::string_view name);

// The schema of one value: scalars with their formats, nullable scalars as
// the type list [type, "null"], records as references (nullable ones as
// `oneOf` null and the reference), lists with `items`, any JSON value as a
// schema without `type`. A non-empty description is added as `description`.
boost::json::object type_schema(const json::TypeInfo& type, std::string_view description = {});

// The object schema of a record: `type`, `description` (when the record has
// one), `properties` in ascending byte order of their names, `required` in
// declaration order (left out when no field is required).
boost::json::object record_schema(const json::RecordInfo& record);

// The named-schema registry of the document: names in ascending byte
// order; a later registration under a name replaces the schema stored under
// it. Also holds the security schemes.
class Components {
 public:
  using Map = std::map<std::string, boost::json::object, std::less<>>;

  void add(std::string name, boost::json::object schema);
  // A record and every record nested in it (at any depth, through lists and
  // optionals too): the nested ones first, in field order, then the record.
  void add_record(const json::RecordInfo& record);
  template <class T>
  void add() {
    add_record(json::record_info<T>());
  }

  void add_security_scheme(std::string name, boost::json::object scheme);

  const Map& schemas() const { return schemas_; }
  const Map& security_schemes() const { return security_schemes_; }
  const boost::json::object* find(std::string_view name) const;

  // {"schemas":…,"securitySchemes":…}, each left out when empty.
  boost::json::object to_json() const;

 private:
  void add_record(const json::RecordInfo& record, std::vector<const json::RecordInfo*>& open);
  void add_nested(const json::TypeInfo& type, std::vector<const json::RecordInfo*>& open);

  Map schemas_;
  Map security_schemes_;
};

namespace detail {
template <class T>
struct ref_shape {
  using record = T;
  static constexpr web::SchemaRef::Shape shape = web::SchemaRef::Shape::ref;
};
template <class T>
struct ref_shape<std::vector<T>> {
  using record = T;
  static constexpr web::SchemaRef::Shape shape = web::SchemaRef::Shape::array;
};
template <class T>
struct ref_shape<std::optional<T>> {
  using record = T;
  static constexpr web::SchemaRef::Shape shape = web::SchemaRef::Shape::nullable;
};
}  // namespace detail

// What an operation says about the record it takes or answers with. T is a
// described record R, std::vector<R> (an inline array of references) or
// std::optional<R> (null or the reference).
template <class T>
web::SchemaRef schema_ref() {
  using R = typename detail::ref_shape<T>::record;
  const json::RecordInfo& info = json::record_info<R>();
  return web::SchemaRef{std::string(info.name), [](Components& c) { c.add<R>(); }, detail::ref_shape<T>::shape};
}

// The schema an operation writes for a SchemaRef.
boost::json::object ref_schema(const web::SchemaRef& ref);

// A path parameter of type T (string, Uuid, integer…), always required.
template <class T>
web::ParameterDoc path_parameter(std::string name, std::string description = {}) {
  return web::ParameterDoc{std::move(name), "path", true, std::move(description), type_schema(json::type_info<T>())};
}

// The query parameters of a described query record, in field order: a
// nullable field is not required; descriptions come from its FieldDocs.
std::vector<web::ParameterDoc> query_parameters(const json::RecordInfo& record);
template <class T>
std::vector<web::ParameterDoc> query_parameters() {
  return query_parameters(json::record_info<T>());
}

// Shorthands for route modules' operation descriptions.

// An operation with its id (the handler's name) and summary; `bearer` names
// the bearer security requirement (signed-in and administrator routes).
inline web::Operation operation(std::string id, std::string summary, bool bearer) {
  web::Operation op;
  op.operation_id = std::move(id);
  op.summary = std::move(summary);
  op.bearer = bearer;
  return op;
}

// A required JSON request body of record T.
template <class T>
web::RequestBodyDoc json_body(std::string description = {}) {
  return web::RequestBodyDoc{std::move(description), "application/json", schema_ref<T>(), true};
}

// A JSON response of T (a record, a list of records, or an optional record).
template <class T>
web::ResponseDoc response(int status, std::string description) {
  return web::ResponseDoc{status, std::move(description), "application/json", schema_ref<T>()};
}

// A response described without a schema.
inline web::ResponseDoc response(int status, std::string description) {
  return web::ResponseDoc{status, std::move(description), "application/json", std::nullopt};
}

}  // namespace davrel::openapi
