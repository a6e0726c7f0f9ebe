#pragma once
// What a route tells the API description about itself. The document builder
// reads these from the route list after the router is assembled; the router
// itself only carries them.
#include <boost/json/object.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace davrel::openapi {
class Components;  // the named-schema registry of the document builder
}

namespace davrel::web {

// A record named by an operation: its schema name and the hook that
// registers its schema (and the schemas of records nested in it).
// `openapi::schema_ref<T>()` (openapi/schema.hpp) builds one from a
// described record, a std::vector of one, or a std::optional of one.
struct SchemaRef {
  std::string name;
  std::function<void(openapi::Components&)> add;
  // How the operation names the record: a bare reference, an inline array
  // whose items are the reference (list replies), or `oneOf` null and the
  // reference (a body that may be JSON null).
  enum class Shape { ref, array, nullable };
  Shape shape = Shape::ref;
};

// A parameter's description. Registration fills in `in`, `required` and the
// schema of path and query parameters from the handler's Path<T> and
// Query<T>; a description names only what types cannot say.
struct ParameterDoc {
  std::string name;
  std::string in = "path";  // "path" or "query"
  bool required = true;
  std::string description;
  boost::json::object schema;  // e.g. {"type":"string","format":"uuid"}
};

struct RequestBodyDoc {
  std::string description;
  std::string content_type = "application/json";
  std::optional<SchemaRef> schema;  // none: a body without a record (multipart)
  bool required = true;
  // The schema of a body without a record, written out (a multipart form's
  // parts); used only when `schema` is none, and left out when empty.
  boost::json::object inline_schema = {};
};

struct ResponseDoc {
  int status = 200;
  std::string description;
  std::string content_type = "application/json";
  std::optional<SchemaRef> schema;  // none: no body
};

// One operation description. Its tag is not here: the document tags every
// operation with the route module that registered it.
struct Operation {
  std::string operation_id;  // the handler's name
  std::string summary;
  std::string description;
  std::vector<ParameterDoc> parameters;
  std::optional<RequestBodyDoc> request_body;
  std::vector<ResponseDoc> responses;
  // Names the "bearer" security requirement: set from the route's group
  // when the route is registered.
  bool bearer = false;
  // Anything the fields above do not cover, merged into the operation
  // object as is.
  boost::json::object extra;
};

// One registered method-route, kept for the API description.
struct RouteInfo {
  std::string method;   // "GET", "POST", …
  std::string pattern;  // as registered, e.g. "/api/v1/vantles/{slug}"
  std::string group;    // the guard group's name
  bool bearer = false;  // the group signs callers in (its operations name the bearer requirement)
  std::string module;   // the route module that declares the handler (the tag)
  std::string handler;  // the handler's name (the operation id)
  std::optional<Operation> operation;  // none: the route is not documented
};

}  // namespace davrel::web
