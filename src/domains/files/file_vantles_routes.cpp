/*
 * Handles the HTTP routes for file channels and the files in them, joining three parties: the
 * access checks, the database store and the SeaweedFS object store. Handlers that touch only rows
 * take the pool, while those that also need the object store take the whole state. Creating and
 * updating go through the shared channel core, as for other channel kinds. Both deletions remove
 * rows first and contents afterwards, so a store failure at that point is logged and does not undo
 * the deletion. An upload is checked, parsed and then handed to files::upload.
 */
#include "domains/files/file_vantles_routes.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "app/groups.hpp"
#include "app/state.hpp"
#include "common/logging.hpp"
#include "common/media_type.hpp"
#include "domains/accounts/caller.hpp"
#include "domains/channels/core.hpp"
#include "domains/files/records.hpp"
#include "domains/files/store.hpp"
#include "domains/files/upload.hpp"
#include "domains/ids.hpp"
#include "error/app_error.hpp"
#include "pg/pool.hpp"
#include "web/extract.hpp"
#include "web/multipart.hpp"
#include "web/reply.hpp"
#include "web/streamed.hpp"
#include "domains/access/permissions.hpp"
#include "domains/access/access.hpp"

namespace davrel::file_vantles {

using files::CreateFileVantleRequest;
using files::FileDownloadResponse;
using files::FileVantleResponse;
using files::UpdateFileVantleRequest;
using files::FileResponse;
using MessageResponse = web::MessageResponse;
using FileVantlePath = web::Path<std::tuple<std::string, FileVantleId>>;
using FilePath = web::Path<std::tuple<std::string, FileVantleId, FileId>>;

namespace core = channels::core;
namespace perms = access::permissions;
using boost::asio::awaitable;

namespace {

// Used when an upload names a file vantle that is not in the caller's vantle; deleting a file
// vantle takes its message from core::kFileVantles instead.
constexpr std::string_view kFileVantleNotFound = "File vantle not found";
// Shared by download and delete. Deletion uses it twice, for a file that was not found and for one
// that somebody else removed in the meantime.
constexpr std::string_view kFileNotFound = "File not found";

std::shared_ptr<spdlog::logger> log() { return logging::get("davrel_server::api::routes::file_vantles"); }

// The content type a part declares, normalised; the generic binary type when
// it declares none or one that does not parse.
std::string part_content_type(const std::optional<std::string>& declared) {
  // The text returned is the parsed type written out again, not the client's own spelling. A
  // missing header and one that fails to parse both fall through to the default, so a bad type
  // does not refuse the upload.
  if (declared) {
    if (auto mt = parse_media_type(*declared)) return mt->text();
  }
  return "application/octet-stream";
}

}  // namespace

// ---- file vantles

namespace {

// GET /api/v1/vantles/{slug}/file-vantles
awaitable<AppResult<web::Streamed<FileVantleResponse>>> list_file_vantles(auth::AuthUser caller, pg::Pool db,
                                                                          web::Path<std::string> slug) {
  // The slug is resolved to the vantle's id before any listing, so a caller who may not see the
  // vantle gets the error and no rows are read.
  DAVREL_CO_TRY_BIND(vantle, co_await core::resolve_visible(db, *slug, caller.user_id));
  DAVREL_CO_TRY_BIND(rows, co_await files::store::list_file_vantles(db, *vantle));
  co_return co_await web::stream_list(std::move(*rows));
}

// POST /api/v1/vantles/{slug}/file-vantles
awaitable<AppResult<web::Created<FileVantleResponse>>> create_file_vantle(auth::AuthUser caller, pg::Pool db,
                                                                          web::Path<std::string> slug,
                                                                          web::Json<CreateFileVantleRequest> body) {
  const auto& req = *body;
  // Checks the caller, the name and the section ahead of the insert, and yields the vantle's id
  // for it.
  DAVREL_CO_TRY_BIND(
      vantle, co_await core::prepare_create(db, core::kFileVantles, *slug, caller.user_id, req.name, req.section_id));
  // An absent position becomes 0, and this one value is used for both the row and the reply, so
  // the two agree.
  const std::int32_t position = req.position.value_or(0);
  DAVREL_CO_TRY_BIND(id, co_await files::store::insert_file_vantle(db, *vantle, req.section_id, req.name, position));
  // Built from the request and the new id with no second query; a column filled in by the database
  // would not show up here.
  co_return web::Created{FileVantleResponse{
      .id = *id, .vantle_id = *vantle, .section_id = req.section_id, .name = req.name, .position = position}};
}

// PATCH /api/v1/vantles/{slug}/file-vantles/{file_vantle_id}
awaitable<AppResult<MessageResponse>> update_file_vantle(auth::AuthUser caller, pg::Pool db, FileVantlePath path,
                                                         web::Json<UpdateFileVantleRequest> body) {
  const auto& [slug, file_vantle] = *path;
  const auto& req = *body;
  // Only position is specific to file vantles; name and section are handled by the core. The
  // callback passes the optional on unchanged, so that an absent position is not mistaken for 0.
  co_return co_await core::update(db, core::kFileVantles, slug, caller.user_id, file_vantle.uuid(), req.name,
                                  req.section_id, [&](pg::SetList& set) { set.set_if("position", req.position); });
}

// DELETE /api/v1/vantles/{slug}/file-vantles/{file_vantle_id}: its files go
// with it, their bytes given back and their contents removed from the store.
awaitable<AppResult<MessageResponse>> delete_file_vantle(auth::AuthUser caller, const app::AppState& state,
                                                         FileVantlePath path) {
  const auto& [slug, file_vantle] = *path;
  // Membership alone is not the test here: the channel kind is passed along for the check, which
  // has to succeed before any row is removed.
  DAVREL_CO_TRY_BIND(vantle, co_await core::resolve_and_check(state.db, slug, caller.user_id, core::kFileVantles));
  // The rows go with their bytes given back, in one step; the contents after.
  DAVREL_CO_TRY_BIND(removed, co_await files::store::remove_file_vantle(state.db, *vantle, file_vantle));
  // An empty optional means there was no such file vantle. A file vantle without files gives an
  // empty list instead, so the loop below does nothing and the reply still says it was deleted.
  if (!*removed) co_return err(AppError::not_found(core::kFileVantles.not_found));
  for (const auto& f : **removed) {
    // The rows are already gone, so returning an error could not bring the file vantle back. Each
    // failure is logged with its storage key, which no longer stands in a row, and the loop goes
    // on to the remaining files.
    if (auto gone = co_await state.seaweed.delete_file(f.storage_key); !gone)
      log()->error("Failed to delete file from SeaweedFS: {} (storage key {})", gone.error(), f.storage_key);
  }
  co_return MessageResponse{std::string(core::kFileVantles.deleted)};
}

// ---- files

// GET /api/v1/vantles/{slug}/file-vantles/{file_vantle_id}/files
awaitable<AppResult<web::Streamed<FileResponse>>> list_files(auth::AuthUser caller, pg::Pool db, FileVantlePath path) {
  const auto& [slug, file_vantle] = *path;
  // Any member may list files. The vantle id found here also goes into the query below, so a file
  // vantle id is looked up only within the vantle of the slug.
  DAVREL_CO_TRY_BIND(v, co_await access::member_of(db, slug, caller.user_id));
  DAVREL_CO_TRY_BIND(rows, co_await files::store::list_files(db, file_vantle, v->id));
  co_return co_await web::stream_list(std::move(*rows));
}

// POST /api/v1/vantles/{slug}/file-vantles/{file_vantle_id}/files (multipart)
awaitable<AppResult<web::Created<FileResponse>>> upload_file(auth::AuthUser caller, const app::AppState& state,
                                                             FileVantlePath path, web::Multipart form) {
  const auto& [slug, file_vantle] = *path;
  const pg::Pool& db = state.db;
  DAVREL_CO_TRY_BIND(v, co_await access::member_of(db, slug, caller.user_id));
  // Checked before the form is looked at, so an upload to an unknown file vantle is answered with
  // 404 even when its body is malformed too.
  DAVREL_CO_TRY_BIND(exists, co_await files::store::file_vantle_exists(db, file_vantle, v->id));
  if (!*exists) co_return err(AppError::not_found(kFileVantleNotFound));

  // A body over the server's limit was never buffered: its contents cannot
  // be read, which is where such an upload fails.
  if (form.body_too_large())
    co_return err(AppError::bad_request("Failed to read file data: " + std::string(web::kMultipartParseError)));
  // Only the first part counts, whatever its field name.
  auto& reader = form.reader();
  // There are three outcomes: an error when the form cannot be parsed, an empty optional when it
  // has no part, and otherwise the part's headers. The two tests below must stay in this order,
  // because *head may only be read once head is known to hold a value.
  auto head = reader.next_part();
  if (!head) co_return err(AppError::bad_request("Multipart error: " + head.error()));
  if (!*head) co_return err(AppError::bad_request("No file field in upload"));
  // Only an absent name is replaced; a name that is present but empty is kept as it is.
  std::string filename = (*head)->file_name.value_or("unnamed");
  std::string content_type = part_content_type((*head)->content_type);
  // Reads the contents of the part that next_part has just reached, so it has to come after that
  // call.
  auto data = reader.content();
  if (!data) co_return err(AppError::bad_request("Failed to read file data: " + data.error()));

  // The upload gets its own string of the contents, so it does not depend on the form's buffer
  // while it awaits the database and the object store. The uploader's id goes with it, and
  // delete_file later compares it with the caller.
  DAVREL_CO_TRY_BIND(stored, co_await files::upload::store_file(
                                 db, state.seaweed,
                                 files::upload::Upload{v->id, file_vantle, caller.user_id, std::move(filename),
                                                       std::move(content_type), std::string(*data)}));
  co_return web::Created{std::move(*stored)};
}

// GET /api/v1/vantles/{slug}/file-vantles/{file_vantle_id}/files/{file_id}/download
awaitable<AppResult<FileDownloadResponse>> download_file(auth::AuthUser caller, const app::AppState& state,
                                                         FilePath path) {
  const auto& [slug, file_vantle, file] = *path;
  DAVREL_CO_TRY_BIND(v, co_await access::member_of(state.db, slug, caller.user_id));
  // The key is looked up by file, file vantle and vantle together, so an id that exists under
  // another vantle ends in the 404 below and not in an address.
  DAVREL_CO_TRY_BIND(key, co_await files::store::storage_key(state.db, file, file_vantle, v->id));
  if (!*key) co_return err(AppError::not_found(kFileNotFound));
  // The first star opens the result and the second the optional, both checked above. No call to
  // the store is awaited here, so the address is returned even if the object is no longer there.
  co_return FileDownloadResponse{state.seaweed.object_url(**key)};
}

// DELETE /api/v1/vantles/{slug}/file-vantles/{file_vantle_id}/files/{file_id}
awaitable<AppResult<MessageResponse>> delete_file(auth::AuthUser caller, const app::AppState& state, FilePath path) {
  const auto& [slug, file_vantle, file] = *path;
  const pg::Pool& db = state.db;
  // No membership test: an uploader who left may still remove their file.
  DAVREL_CO_TRY_BIND(v, co_await access::resolve_slug(db, slug));
  // Read before the deletion because the permission test needs to know who uploaded the file.
  DAVREL_CO_TRY_BIND(row, co_await files::store::file_for_delete(db, file, file_vantle, v->id));
  if (!*row) co_return err(AppError::not_found(kFileNotFound));
  // Ownership is enough by itself; MANAGE_FILES is asked for only when the caller is not the
  // uploader.
  if ((*row)->uploaded_by != caller.user_id) {
    DAVREL_CO_TRY(co_await access::require_permission(db, v->id, caller.user_id, perms::MANAGE_FILES,
                                                      "Requires MANAGE_FILES permission or file ownership"));
  }
  // The row goes first, with its bytes given back in the same step; only the
  // deletion that removed it does that and removes the contents.
  DAVREL_CO_TRY_BIND(removed, co_await files::store::remove_file(db, v->id, file));
  // The row was there a moment ago, but another request or the grace period pass may have removed
  // it since. The loser of that race gets 404 and leaves the object store alone.
  if (!*removed) co_return err(AppError::not_found(kFileNotFound));
  // Logged and not returned, since the file is already gone for users. The key in the log is what
  // still identifies the leftover object.
  if (auto gone = co_await state.seaweed.delete_file((*removed)->storage_key); !gone)
    log()->error("Failed to delete file from SeaweedFS: {} (storage key {})", gone.error(), (*removed)->storage_key);
  co_return MessageResponse{"File deleted"};
}

}  // namespace

// Ties each path to its handler and description, all in the signed-in group, which matches the
// AuthUser that every handler takes. The placeholders follow the order of the handlers' path
// tuples: slug, file vantle, file.
void register_routes(const app::Groups& groups) {
  auto& g = groups.signed_in;
  g.get("/api/v1/vantles/{slug}/file-vantles", DAVREL_HANDLER(file_vantles::list_file_vantles),
        list_file_vantles_doc());
  g.post("/api/v1/vantles/{slug}/file-vantles", DAVREL_HANDLER(file_vantles::create_file_vantle),
         create_file_vantle_doc());
  g.patch("/api/v1/vantles/{slug}/file-vantles/{file_vantle_id}", DAVREL_HANDLER(file_vantles::update_file_vantle),
          update_file_vantle_doc());
  g.delete_("/api/v1/vantles/{slug}/file-vantles/{file_vantle_id}", DAVREL_HANDLER(file_vantles::delete_file_vantle),
            delete_file_vantle_doc());
  g.get("/api/v1/vantles/{slug}/file-vantles/{file_vantle_id}/files", DAVREL_HANDLER(file_vantles::list_files),
        list_files_doc());
  g.post("/api/v1/vantles/{slug}/file-vantles/{file_vantle_id}/files", DAVREL_HANDLER(file_vantles::upload_file),
         upload_file_doc());
  g.get("/api/v1/vantles/{slug}/file-vantles/{file_vantle_id}/files/{file_id}/download",
        DAVREL_HANDLER(file_vantles::download_file), download_file_doc());
  g.delete_("/api/v1/vantles/{slug}/file-vantles/{file_vantle_id}/files/{file_id}",
        DAVREL_HANDLER(file_vantles::delete_file), delete_file_doc());
}

}  // namespace davrel::file_vantles
