#pragma once
// The OpenAPI 3.1 document of the server, built once at start-up from the
// router's route list:
//
//   web::Router<AppState> router(state);
//   … register every route, each with its operation description …
//   openapi::Document doc = openapi::build_document(router.routes(), registrations);
//   openapi::mount_docs(router.group("documentation"), doc);   // openapi/docs.hpp
//
// Every route that carries an operation gets one entry: its path and
// method, the operation tagged with the route's module. A route without an
// operation is left out of the document.
#include <boost/json/object.hpp>

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "openapi/schema.hpp"
#include "web/operation.hpp"

namespace davrel::openapi {

struct Info {
  std::string title = "Davrel API";
  std::string description = "The Davrel Realtime Network API";
  std::string license_name = "MIT";
  std::string license_identifier = "MIT";
  std::string version = "0.1.0";
};

// The eight methods a path item can hold, in the order it writes them.
inline constexpr std::array<std::string_view, 8> kPathItemMethods = {"get",     "put",  "post",  "delete",
                                                                     "options", "head", "patch", "trace"};

// Index of a method ("GET" or "get") in kPathItemMethods; none for others.
std::optional<size_t> method_index(std::string_view method);

// The operations of one path, at most one per method.
struct PathItem {
  std::array<std::optional<boost::json::object>, 8> operations;

  // Moves in each operation of `incoming` whose method this item lacks;
  // where both have one, this item's stays.
  void merge(PathItem&& incoming);
  boost::json::object to_json() const;
};

// The name of the one security scheme: an HTTP bearer token, which the
// operations of guarded routes require.
inline constexpr std::string_view kBearerScheme = "bearer";

class Document {
 public:
  Info info;
  std::map<std::string, PathItem, std::less<>> paths;  // ascending byte order
  Components components;

  // Adds one entry: a path item holding `operation` under `method`, merged
  // into the item already at `path`. False (and nothing changes) when the
  // method is not one of a path item's, or the path already has an
  // operation for it (the first one stays).
  bool add_operation(std::string_view path, std::string_view method, boost::json::object operation);

  const boost::json::object* find_operation(std::string_view path, std::string_view method) const;

  // Root members in the order openapi, info, paths, components.
  boost::json::object to_json() const;
  // Compact JSON.
  std::string serialize() const;
};

// The operation object of a description, tagged with `module`: `tags`
// (the description's own extra tags, if any, then the module), `summary`,
// `description`, `operationId`, `parameters`, `requestBody`, `responses`
// (ascending by status; of two answers for one status the first listed),
// `security`; empty optional members left out; `extra` merged last.
boost::json::object operation_object(const web::Operation& op, std::string_view module);

// Builds the document: `info`; one entry per route with an operation (in
// route order); the component schemas from `registrations`, in order, each
// with its nested records first; then for every operation, in route order,
// the records its request body and responses name. A later registration
// under a name replaces the earlier schema. Declares the bearer scheme.
Document build_document(const std::vector<web::RouteInfo>& routes,
                        const std::vector<web::SchemaRef>& registrations = {});

// A route by method and path pattern, e.g. {"GET", "/api/v1/admin/changelog"}.
struct RouteKey {
  std::string method;
  std::string pattern;
  friend bool operator==(const RouteKey&, const RouteKey&) = default;
};

// Mismatches between the routes and the document, one text each (empty
// when they agree): every route not named in `undocumented` has exactly
// one operation with its path, method and a single tag, its module; every
// operation has a route and is not one named undocumented; every name in
// `undocumented` is a route; operation ids are unique; every `$ref`
// names a component schema.
std::vector<std::string> check_complete(const std::vector<web::RouteInfo>& routes, const Document& document,
                                        const std::vector<RouteKey>& undocumented = {});

}  // namespace davrel::openapi
