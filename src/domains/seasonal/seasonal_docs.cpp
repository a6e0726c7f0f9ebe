// What the seasonal routes' descriptions add to what their types say. The
// administrator operations document the guard's refusal as 401.
#include "domains/seasonal/seasonal_routes.hpp"
#include "openapi/describe.hpp"

namespace davrel::seasonal {

using openapi::describe;
using openapi::param;

namespace {
// Shared by the six administrator operations, so their 401 entries read alike.
constexpr const char* kUnauthorized = "Unauthorized";
// The parameter's name has to match the {id} in the route patterns of the update and the delete.
web::ParameterDoc egg_id() { return param("id", "Seasonal egg ID"); }
}  // namespace

web::Operation list_elements_doc() {
  return describe("List all entries in the seasonal element catalog (admin)",
                  {{200, "Element catalog"}, {401, kUnauthorized}});
}

// The 409 is the unique violation that the insert reports for a taken id; the 400 comes from the
// element checks.
web::Operation create_element_doc() {
  return describe("Register a new element in the seasonal element catalog (admin)",
                  {{201, "Element registered"}, {400, "Invalid input"}, {409, "Element ID already exists"},
                   {401, kUnauthorized}});
}

web::Operation list_eggs_doc() {
  return describe("List all scheduled seasonal eggs (admin)", {{200, "All seasonal eggs"}, {401, kUnauthorized}});
}

web::Operation create_egg_doc() {
  return describe("Schedule a new seasonal easter egg (admin)",
                  {{201, "Egg scheduled"}, {400, "Invalid input"}, {401, kUnauthorized}});
}

// The 404 comes from the existence query that the handler runs before it changes anything.
web::Operation update_egg_doc() {
  return describe("Update an existing seasonal egg (admin)",
                  {{200, "Egg updated"}, {404, "Egg not found"}, {401, kUnauthorized}}, {egg_id()});
}

// Here the 404 stands for a delete that removed no row.
web::Operation delete_egg_doc() {
  return describe("Delete a seasonal egg (admin)", {{200, "Egg deleted"}, {401, kUnauthorized}, {404, "Egg not found"}},
                  {egg_id()});
}

// The feed is registered in the public group, so this is the one operation without a 401.
web::Operation get_active_eggs_doc() {
  return describe("Return all currently active easter eggs (enabled=true and within date range)",
                  {{200, "Active seasonal eggs"}});
}

}  // namespace davrel::seasonal
