#pragma once
// The route modules of the server, in the order of the route table. A new
// route module is one line here: its name (the tag of its operations in the
// API document), the function that registers its routes, and the schemas it
// adds to the document beyond those its operations name.
#include <string_view>
#include <vector>

#include "app/groups.hpp"
#include "web/operation.hpp"

namespace davrel::app {

struct Module {
  std::string_view name;
  void (*register_routes)(const Groups&);
  std::vector<web::SchemaRef> (*schemas)() = nullptr;
};

const std::vector<Module>& modules();

}  // namespace davrel::app
