#pragma once
// What a route's description says in its own words: its summary, the
// statuses it documents and its parameters' descriptions. The rest comes
// from the handler's types when the route is registered (derive.hpp); a
// docs file needs only this.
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

// A path parameter's description (its schema comes from Path<T>).
inline web::ParameterDoc param(std::string name, std::string description) {
  return web::ParameterDoc{std::move(name), "path", true, std::move(description), {}};
}

}  // namespace davrel::openapi
