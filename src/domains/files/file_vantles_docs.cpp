// What the file vantle routes' descriptions add to what their types say.
#include "domains/files/file_vantles_routes.hpp"
#include "openapi/describe.hpp"

namespace davrel::file_vantles {

using openapi::describe;
using openapi::param;

namespace {
std::vector<web::ParameterDoc> file_vantle_params() {
  return {param("slug", "Vantle slug"), param("file_vantle_id", "File vantle ID")};
}
std::vector<web::ParameterDoc> file_params() {
  return {param("slug", "Vantle slug"), param("file_vantle_id", "File vantle ID"), param("file_id", "File ID")};
}
}  // namespace

web::Operation list_file_vantles_doc() {
  return describe("List file vantles", {{200, "File vantle list"}}, {param("slug", "Vantle slug")});
}

web::Operation create_file_vantle_doc() {
  return describe("Create a file vantle", {{201, "File vantle created"}, {403, "Insufficient permissions"}},
                  {param("slug", "Vantle slug")});
}

web::Operation update_file_vantle_doc() {
  return describe("Update a file vantle",
                  {{200, "Updated"}, {403, "Insufficient permissions"}, {404, "Not found"}}, file_vantle_params());
}

web::Operation delete_file_vantle_doc() {
  return describe("Delete a file vantle",
                  {{200, "Deleted"}, {403, "Insufficient permissions"}, {404, "Not found"}}, file_vantle_params());
}

web::Operation list_files_doc() {
  return describe("List files in a file vantle", {{200, "File list"}, {403, "Not a member"}, {404, "Not found"}},
                  file_vantle_params());
}

web::Operation upload_file_doc() {
  // The multipart form the route reads is not described.
  return describe("Upload a file to a file vantle",
                  {{201, "File uploaded"}, {400, "Bad request"}, {403, "Not a member"}, {404, "Not found"}},
                  file_vantle_params());
}

web::Operation download_file_doc() {
  return describe("Get download URL for a file", {{200, "Download URL"}, {403, "Not a member"}, {404, "Not found"}},
                  file_params());
}

web::Operation delete_file_doc() {
  return describe("Delete a file from a file vantle",
                  {{200, "File deleted"}, {403, "Insufficient permissions"}, {404, "Not found"}}, file_params());
}

}  // namespace davrel::file_vantles
