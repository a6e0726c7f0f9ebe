#include "domains/files/file_vantles_routes.hpp"

#include <optional>
#include <utility>

#include "common/logging.hpp"
#include "common/media_type.hpp"
#include "domains/channels/core.hpp"
#include "domains/files/store.hpp"
#include "domains/files/upload.hpp"
#include "domains/access/permissions.hpp"
#include "domains/access/access.hpp"

namespace davrel::file_vantles {

namespace core = channels::core;
namespace perms = access::permissions;
using boost::asio::awaitable;

namespace {

constexpr std::string_view kFileVantleNotFound = "File vantle not found";
constexpr std::string_view kFileNotFound = "File not found";

std::shared_ptr<spdlog::logger> log() { return logging::get("davrel_server::api::routes::file_vantles"); }

// The content type a part declares, normalised; the generic binary type when
// it declares none or one that does not parse.
std::string part_content_type(const std::optional<std::string>& declared) {
  if (declared) {
    if (auto mt = parse_media_type(*declared)) return mt->text();
  }
  return "application/octet-stream";
}

}  // namespace

// ---- file vantles

awaitable<AppResult<std::vector<FileVantleResponse>>> list_file_vantles(auth::AuthUser caller, pg::Pool db,
                                                                       web::Path<std::string> slug) {
  auto vantle = co_await core::resolve_visible(db, *slug, caller.user_id);
  if (!vantle) co_return err(std::move(vantle).error());
  auto rows = co_await files::store::list_file_vantles(db, *vantle);
  if (!rows) co_return err(std::move(rows).error());
  co_return std::move(*rows);
}

awaitable<AppResult<web::Created<FileVantleResponse>>> create_file_vantle(auth::AuthUser caller, pg::Pool db,
                                                                          web::Path<std::string> slug,
                                                                          web::Json<CreateFileVantleRequest> body) {
  const auto& req = *body;
  auto vantle = co_await core::prepare_create(db, core::kFileVantles, *slug, caller.user_id, req.name, req.section_id);
  if (!vantle) co_return err(std::move(vantle).error());
  const std::int32_t position = req.position.value_or(0);
  auto id = co_await files::store::insert_file_vantle(db, *vantle, req.section_id, req.name, position);
  if (!id) co_return err(std::move(id).error());
  co_return web::Created{FileVantleResponse{
      .id = *id, .vantle_id = *vantle, .section_id = req.section_id, .name = req.name, .position = position}};
}

awaitable<AppResult<MessageResponse>> update_file_vantle(auth::AuthUser caller, pg::Pool db, FileVantlePath path,
                                                         web::Json<UpdateFileVantleRequest> body) {
  const auto& [slug, file_vantle] = *path;
  const auto& req = *body;
  co_return co_await core::update(db, core::kFileVantles, slug, caller.user_id, file_vantle.uuid(), req.name,
                                  req.section_id, [&](pg::SetList& set) { set.set_if("position", req.position); });
}

awaitable<AppResult<MessageResponse>> delete_file_vantle(auth::AuthUser caller, const app::AppState& state,
                                                         FileVantlePath path) {
  const auto& [slug, file_vantle] = *path;
  auto vantle = co_await core::resolve_and_check(state.db, slug, caller.user_id, core::kFileVantles);
  if (!vantle) co_return err(std::move(vantle).error());
  // The rows go with their bytes given back, in one step; the contents after.
  auto removed = co_await files::store::remove_file_vantle(state.db, *vantle, file_vantle);
  if (!removed) co_return err(std::move(removed).error());
  if (!*removed) co_return err(AppError::not_found(std::string(core::kFileVantles.not_found)));
  for (const auto& f : **removed) {
    if (auto gone = co_await state.seaweed.delete_file(f.storage_key); !gone)
      log()->error("Failed to delete file from SeaweedFS: {} (storage key {})", gone.error(), f.storage_key);
  }
  co_return MessageResponse{std::string(core::kFileVantles.deleted)};
}

// ---- files

awaitable<AppResult<std::vector<FileResponse>>> list_files(auth::AuthUser caller, pg::Pool db, FileVantlePath path) {
  const auto& [slug, file_vantle] = *path;
  auto v = co_await access::member_of(db, slug, caller.user_id);
  if (!v) co_return err(std::move(v).error());
  auto rows = co_await files::store::list_files(db, file_vantle, v->id);
  if (!rows) co_return err(std::move(rows).error());
  co_return std::move(*rows);
}

awaitable<AppResult<web::Created<FileResponse>>> upload_file(auth::AuthUser caller, const app::AppState& state,
                                                             FileVantlePath path, web::Multipart form) {
  const auto& [slug, file_vantle] = *path;
  const pg::Pool& db = state.db;
  auto v = co_await access::member_of(db, slug, caller.user_id);
  if (!v) co_return err(std::move(v).error());
  auto exists = co_await files::store::file_vantle_exists(db, file_vantle, v->id);
  if (!exists) co_return err(std::move(exists).error());
  if (!*exists) co_return err(AppError::not_found(std::string(kFileVantleNotFound)));

  // A body over the server's limit was never buffered: its contents cannot
  // be read, which is where such an upload fails.
  if (form.body_too_large())
    co_return err(AppError::bad_request("Failed to read file data: " + std::string(web::kMultipartParseError)));
  // Only the first part counts, whatever its field name.
  auto& reader = form.reader();
  auto head = reader.next_part();
  if (!head) co_return err(AppError::bad_request("Multipart error: " + head.error()));
  if (!*head) co_return err(AppError::bad_request("No file field in upload"));
  std::string filename = (*head)->file_name.value_or("unnamed");
  std::string content_type = part_content_type((*head)->content_type);
  auto data = reader.content();
  if (!data) co_return err(AppError::bad_request("Failed to read file data: " + data.error()));

  auto stored = co_await files::upload::store_file(
      db, state.seaweed,
      files::upload::Upload{v->id, file_vantle, caller.user_id, std::move(filename), std::move(content_type),
                            std::string(*data)});
  if (!stored) co_return err(std::move(stored).error());
  co_return web::Created{std::move(*stored)};
}

awaitable<AppResult<FileDownloadResponse>> download_file(auth::AuthUser caller, const app::AppState& state,
                                                         FilePath path) {
  const auto& [slug, file_vantle, file] = *path;
  auto v = co_await access::member_of(state.db, slug, caller.user_id);
  if (!v) co_return err(std::move(v).error());
  auto key = co_await files::store::storage_key(state.db, file, file_vantle, v->id);
  if (!key) co_return err(std::move(key).error());
  if (!*key) co_return err(AppError::not_found(std::string(kFileNotFound)));
  co_return FileDownloadResponse{state.seaweed.object_url(**key)};
}

awaitable<AppResult<MessageResponse>> delete_file(auth::AuthUser caller, const app::AppState& state, FilePath path) {
  const auto& [slug, file_vantle, file] = *path;
  const pg::Pool& db = state.db;
  // No membership test: an uploader who left may still remove their file.
  auto v = co_await access::resolve_slug(db, slug);
  if (!v) co_return err(std::move(v).error());
  auto row = co_await files::store::file_for_delete(db, file, file_vantle, v->id);
  if (!row) co_return err(std::move(row).error());
  if (!*row) co_return err(AppError::not_found(std::string(kFileNotFound)));
  if ((*row)->uploaded_by != caller.user_id) {
    if (auto ok = co_await access::require_permission(db, v->id, caller.user_id, perms::MANAGE_FILES,
                                                      "Requires MANAGE_FILES permission or file ownership");
        !ok)
      co_return err(std::move(ok).error());
  }
  // The row goes first, with its bytes given back in the same step; only the
  // deletion that removed it does that and removes the contents.
  auto removed = co_await files::store::remove_file(db, v->id, file);
  if (!removed) co_return err(std::move(removed).error());
  if (!*removed) co_return err(AppError::not_found(std::string(kFileNotFound)));
  if (auto gone = co_await state.seaweed.delete_file((*removed)->storage_key); !gone)
    log()->error("Failed to delete file from SeaweedFS: {} (storage key {})", gone.error(), (*removed)->storage_key);
  co_return MessageResponse{"File deleted"};
}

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
