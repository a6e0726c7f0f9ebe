// What the storage routes' descriptions add to what their types say.
#include "domains/files/storage_routes.hpp"
#include "openapi/describe.hpp"

namespace davrel::storage {

using openapi::describe;
using openapi::param;

web::Operation get_storage_stats_doc() {
  return describe("Get storage stats for a vantle", {{200, "Storage stats"}, {403, "Not a member"}, {404, "Not found"}},
                  {param("slug", "Vantle slug")});
}

web::Operation contribute_storage_doc() {
  return describe("Contribute storage to a vantle",
                  {{200, "Storage contributed"}, {400, "Invalid amount"}, {403, "Not a member"}, {404, "Not found"}},
                  {param("slug", "Vantle slug")});
}

}  // namespace davrel::storage
