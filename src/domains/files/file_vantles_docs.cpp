// What the file vantle routes' descriptions add to what their types say.
#include <string>

#include "domains/files/accounting.hpp"
#include "domains/files/file_vantles_routes.hpp"
#include "http/server.hpp"
#include "openapi/describe.hpp"

namespace davrel::file_vantles {

using openapi::describe;
using openapi::param;

namespace {
// Shared by the routes that address a file vantle itself or its collection of files. The order
// follows the path: slug, then file_vantle_id.
std::vector<web::ParameterDoc> file_vantle_params() {
  return {param("slug", "Vantle slug"), param("file_vantle_id", "File vantle ID")};
}
// For the routes that name a single file, which are download and delete; file_id comes last, as in
// their paths.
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

// The 200 goes with a plain message, since the update handler returns a MessageResponse and not
// the changed file vantle.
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

// Built in steps, because an upload needs a longer description and a multipart request body
// besides what describe takes.
web::Operation upload_file_doc() {
  // The 400 gathers several refusals of the upload handler: a form that cannot be parsed, a form
  // with no part, a body over the limit, and a reservation that does not fit the pool.
  auto op = describe("Upload a file to a file vantle",
                     {{201, "File uploaded"},
                      {400,
                       "Not a multipart form with a boundary, a form without a part, a body that breaks the "
                       "framing or is over the bound, or a file the vantle's storage pool cannot hold "
                       "(\"Insufficient storage. …\")"},
                      {403, "Not a member"},
                      {404, "Not found"}},
                     file_vantle_params());
  // The route text comes from the constant that the refusal message also uses, so the
  // documentation and the error name the same path. It is a string_view, hence the conversion
  // before it is joined to the literals.
  op.description =
      "The file's size is charged to the vantle's storage pool, the sum of what its members give it; "
      "each member sets their share with PATCH " +
      std::string(files::accounting::kContributeRoute) +
      ", and a file the pool cannot hold is refused with the pool's figures. Every refusal is JSON, "
      "{\"error\":\"…\"}.";
  // The documented size bound is read from a default-constructed ServerOptions, so it follows a
  // change of that default without an edit here. The fallbacks named in the text, `unnamed` and
  // `application/octet-stream`, are literals in the upload handler and have to be changed in both
  // places.
  op.request_body = openapi::multipart_file_body(
      http::ServerOptions{}.max_body_bytes,
      "The file's contents. Its `filename` is stored with it (`unnamed` when absent), and its `Content-Type` "
      "(`application/octet-stream` when absent or not a media type).");
  return op;
}

web::Operation download_file_doc() {
  auto op = describe("Get download URL for a file", {{200, "Download URL"}, {403, "Not a member"}, {404, "Not found"}},
                     file_params());
  // The text spells out that the answer is an address and not the contents, because the handler
  // only builds the URL from the storage key and does not contact the store.
  op.description =
      "The `url` is the object's address in the object store (the store's base address, `/`, and the object's "
      "id). The client fetches the contents from the store itself, without credentials; the address does not "
      "expire and serves until the object leaves the store (the file is deleted). Clients must be able to reach "
      "the store, or a proxy of it, at that address.";
  return op;
}

// The 403 does not mean "Not a member" here: the uploader may delete their own file without being
// a member, and others need the MANAGE_FILES permission.
web::Operation delete_file_doc() {
  return describe("Delete a file from a file vantle",
                  {{200, "File deleted"}, {403, "Insufficient permissions"}, {404, "Not found"}}, file_params());
}

}  // namespace davrel::file_vantles
