#pragma once
// What a route's description says in its own words: its summary, the
// statuses it documents and its parameters' descriptions. The rest comes
// from the handler's types when the route is registered (derive.hpp); a
// docs file needs only this.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "web/operation.hpp"

namespace davrel::openapi {

// What a route's description says in its own words.
struct Status {
  int status;
  std::string description;
};

// The description of a route: its summary and documented statuses; the
// rest comes from the handler's types when it is registered.
inline web::Operation describe(std::string summary, std::vector<Status> statuses,
                               std::vector<web::ParameterDoc> parameters = {}) {
  web::Operation op;
  op.summary = std::move(summary);
  for (auto& s : statuses) op.responses.push_back(web::ResponseDoc{s.status, std::move(s.description), "application/json", std::nullopt});
  op.parameters = std::move(parameters);
  return op;
}

// The `multipart/form-data` body of an upload route, which reads the first
// part of the form as the file whatever its field name: the form's schema
// names that part `file`, a binary string described by `part_description`;
// the body's description gives the bound on the whole body, framing
// included (`max_body_bytes`), and what a body that is not such a form gets.
inline web::RequestBodyDoc multipart_file_body(std::size_t max_body_bytes, std::string part_description) {
  web::RequestBodyDoc body;
  body.description =
      "A `multipart/form-data` form with one file part. Only the first part is read, whatever its field name; the "
      "parts after it are ignored. The whole body, multipart framing included, is at most " +
      std::to_string(max_body_bytes) +
      " bytes; a larger one is not read and answers 400. A body that is not `multipart/form-data` with a boundary "
      "answers 400 {\"error\":\"Invalid `boundary` for `multipart/form-data` request\"}.";
  body.content_type = "multipart/form-data";
  boost::json::object file{{"type", "string"}, {"format", "binary"}, {"description", std::move(part_description)}};
  boost::json::object properties{{"file", std::move(file)}};
  body.inline_schema = {
      {"type", "object"}, {"properties", std::move(properties)}, {"required", boost::json::array{"file"}}};
  return body;
}

// A path parameter's description (its schema comes from Path<T>).
inline web::ParameterDoc param(std::string name, std::string description) {
  return web::ParameterDoc{std::move(name), "path", true, std::move(description), {}};
}

}  // namespace davrel::openapi
