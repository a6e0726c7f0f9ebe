/*
 * Turns the runtime descriptions of types and records into JSON schemas and keeps the named ones
 * in a registry. A record inside another type is written as a `$ref`, never expanded, so each
 * reference counts on its record being registered under the same name. Components sees to that by
 * walking a record's fields and storing nested records before the record itself. ref_schema and
 * query_parameters apply the same building blocks to operation descriptions.
 */
#include "openapi/schema.hpp"

#include <algorithm>
#include <utility>

namespace davrel::openapi {

namespace {

// Returns views of string literals, so the result may be kept. type_schema handles `record` and
// `any` itself and doesn't ask for their names.
std::string_view kind_name(json::TypeKind k) {
  switch (k) {
    case json::TypeKind::boolean: return "boolean";
    case json::TypeKind::integer: return "integer";
    case json::TypeKind::number: return "number";
    case json::TypeKind::string: return "string";
    case json::TypeKind::array: return "array";
    case json::TypeKind::record: return "object";
    case json::TypeKind::any: return "";
  }
  return "";
}

boost::json::object reference(std::string_view name) {
  boost::json::object o;
  o["$ref"] = component_ref(name);
  return o;
}

// Takes the schema by value and moves it in as the second alternative, after null.
boost::json::object null_or(boost::json::object schema) {
  boost::json::object null_schema;
  null_schema["type"] = "null";
  boost::json::object o;
  o["oneOf"] = boost::json::array{std::move(null_schema), std::move(schema)};
  return o;
}

}  // namespace

std::string component_ref(std::string_view name) {
  std::string s = "#/components/schemas/";
  s += name;
  return s;
}

boost::json::object type_schema(const json::TypeInfo& type, std::string_view description) {
  boost::json::object o;
  if (type.kind == json::TypeKind::record) {
    // Recursion stops at a record because only its name is used, so a record that contains itself
    // still gets a finite schema.
    o = reference(type.record().name);
    if (type.nullable) o = null_or(std::move(o));
  } else if (type.kind != json::TypeKind::any) {
    // Any JSON value (null included) is the schema without `type`.
    boost::json::string_view name = kind_name(type.kind);
    // A nullable string becomes "type": ["string", "null"], while the format stays a separate
    // member beside it.
    if (type.nullable)
      o["type"] = boost::json::array{name, "null"};
    else
      o["type"] = name;
    if (!type.format.empty()) o["format"] = type.format;
    // Lists of lists recurse once per level. The element gets no description; the field's own text
    // goes on the outer list.
    if (type.kind == json::TypeKind::array && type.element) o["items"] = type_schema(type.element());
  }
  // For a record the text sits beside `$ref` or `oneOf`, not inside the referenced schema.
  if (!description.empty()) o["description"] = description;
  return o;
}

boost::json::object record_schema(const json::RecordInfo& record) {
  boost::json::object o;
  o["type"] = "object";
  if (!record.description.empty()) o["description"] = record.description;
  // Sorts pointers rather than the fields, so `required` keeps declaration order: required fields
  // b, a give properties a, b but required ["b", "a"].
  std::vector<const json::FieldInfo*> by_name;
  boost::json::array required;
  for (const auto& f : record.fields) {
    by_name.push_back(&f);
    if (f.required) required.emplace_back(f.name);
  }
  std::stable_sort(by_name.begin(), by_name.end(), [](auto* a, auto* b) { return a->name < b->name; });
  boost::json::object properties;
  for (auto* f : by_name) properties[f->name] = type_schema(f->type, f->description);
  if (!properties.empty()) o["properties"] = std::move(properties);
  if (!required.empty()) o["required"] = std::move(required);
  return o;
}

void Components::add(std::string name, boost::json::object schema) {
  // insert_or_assign keeps the key (and so its place) and replaces the value.
  schemas_.insert_or_assign(std::move(name), std::move(schema));
}

void Components::add_record(const json::RecordInfo& record) {
  std::vector<const json::RecordInfo*> open;
  add_record(record, open);
}

// `open` holds the records being registered further up, so a record that
// contains itself (through a list) does not recurse forever.
void Components::add_record(const json::RecordInfo& record, std::vector<const json::RecordInfo*>& open) {
  // Compares addresses, not names, so the guard works when a nested type leads back to the same
  // RecordInfo object. For a record holding a list of itself, the inner visit returns here and the
  // outer one stores the schema once.
  if (std::find(open.begin(), open.end(), &record) != open.end()) return;
  open.push_back(&record);
  for (const auto& f : record.fields) add_nested(f.type, open);
  // Popped so that only enclosing records block a visit. A record used by two sibling fields is
  // visited twice, and the second visit replaces its schema.
  open.pop_back();
  add(std::string(record.name), record_schema(record));
}

// Unwraps lists until it reaches a record; a scalar ends the walk. Nullability needs no case
// because it is a flag beside the kind.
void Components::add_nested(const json::TypeInfo& type, std::vector<const json::RecordInfo*>& open) {
  if (type.kind == json::TypeKind::record && type.record) add_record(type.record(), open);
  if (type.kind == json::TypeKind::array && type.element) add_nested(type.element(), open);
}

void Components::add_security_scheme(std::string name, boost::json::object scheme) {
  security_schemes_.insert_or_assign(std::move(name), std::move(scheme));
}

// Null when the name is unknown. The pointer refers to the stored schema, so a later add under
// that name changes what it shows.
const boost::json::object* Components::find(std::string_view name) const {
  auto it = schemas_.find(name);
  return it == schemas_.end() ? nullptr : &it->second;
}

boost::json::object Components::to_json() const {
  auto map = [](const Map& m) {
    boost::json::object o;
    o.reserve(m.size());
    // The map iterates in ascending order and the JSON object keeps insertion order, which fixes
    // the order of names in the output.
    for (const auto& [k, v] : m) o[k] = v;
    return o;
  };
  boost::json::object o;
  if (!schemas_.empty()) o["schemas"] = map(schemas_);
  if (!security_schemes_.empty()) o["securitySchemes"] = map(security_schemes_);
  return o;
}

boost::json::object ref_schema(const web::SchemaRef& ref) {
  boost::json::object r = reference(ref.name);
  switch (ref.shape) {
    case web::SchemaRef::Shape::ref: return r;
    case web::SchemaRef::Shape::nullable: return null_or(std::move(r));
    case web::SchemaRef::Shape::array: {
      boost::json::object o;
      o["type"] = "array";
      o["items"] = std::move(r);
      return o;
    }
  }
  // Reached only for a value outside the enumerators, so `r` has not been moved from.
  return r;
}

std::vector<web::ParameterDoc> query_parameters(const json::RecordInfo& record) {
  std::vector<web::ParameterDoc> out;
  // The description goes on the parameter itself, so type_schema is called without it and the text
  // isn't written twice.
  for (const auto& f : record.fields)
    out.push_back(web::ParameterDoc{std::string(f.name), "query", f.required, std::string(f.description),
                                    type_schema(f.type)});
  return out;
}

}  // namespace davrel::openapi
