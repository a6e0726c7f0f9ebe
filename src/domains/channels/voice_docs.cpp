// What the voice vantle routes' descriptions add to what their types say.
#include "domains/channels/voice_routes.hpp"
#include "openapi/describe.hpp"

namespace davrel::channels::voice_vantles {

using openapi::describe;
using openapi::param;

namespace {
// The documented name is spelled exactly like the {slug} placeholder in the registered paths, so
// the two have to be renamed together.
web::ParameterDoc slug() { return param("slug", "Vantle slug"); }
// Like slug, this matches its path placeholder; the builders that use it pass it second, the order
// in which the id follows the slug in the path.
web::ParameterDoc voice_vantle_id() { return param("voice_vantle_id", "Voice vantle ID"); }
}  // namespace

web::Operation list_voice_vantles_doc() {
  return describe("List voice vantles", {{200, "Voice vantle list"}, {403, "Not a member"}}, {slug()});
}

web::Operation create_voice_vantle_doc() {
  // 201 rather than 200, because the handler wraps its answer in web::Created.
  return describe("Create a voice vantle", {{201, "Voice vantle created"}, {403, "Insufficient permissions"}},
                  {slug()});
}

web::Operation update_voice_vantle_doc() {
  return describe("Update a voice vantle", {{200, "Updated"}, {403, "Insufficient permissions"}, {404, "Not found"}},
                  {slug(), voice_vantle_id()});
}

web::Operation delete_voice_vantle_doc() {
  return describe("Delete a voice vantle", {{200, "Deleted"}, {403, "Insufficient permissions"}, {404, "Not found"}},
                  {slug(), voice_vantle_id()});
}

// The 404 covers an id that is not a voice vantle of the vantle named by the slug.
web::Operation get_voice_participants_doc() {
  return describe("Get current participants in a voice vantle",
                  {{200, "Current voice participants"}, {403, "Not a member"}, {404, "Voice vantle not found"}},
                  {slug(), voice_vantle_id()});
}

}  // namespace davrel::channels::voice_vantles
