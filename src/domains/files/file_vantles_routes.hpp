#pragma once
// File vantles: the file channels of a vantle and the files shared in them.
// Contents live in the object store; the server records them, charges them
// to the vantle's storage pool and hands out their addresses.
#include <boost/asio/awaitable.hpp>

#include <string>
#include <tuple>
#include <vector>

#include "app/groups.hpp"
#include "app/state.hpp"
#include "domains/accounts/caller.hpp"
#include "domains/files/records.hpp"
#include "domains/ids.hpp"
#include "error/app_error.hpp"
#include "pg/pool.hpp"
#include "web/extract.hpp"
#include "web/multipart.hpp"
#include "web/operation.hpp"
#include "web/reply.hpp"

namespace davrel::file_vantles {

using files::CreateFileVantleRequest;
using files::FileDownloadResponse;
using files::FileVantleResponse;
using files::UpdateFileVantleRequest;
using files::FileResponse;
using MessageResponse = web::MessageResponse;

using FileVantlePath = web::Path<std::tuple<std::string, FileVantleId>>;
using FilePath = web::Path<std::tuple<std::string, FileVantleId, FileId>>;

// GET /api/v1/vantles/{slug}/file-vantles
boost::asio::awaitable<AppResult<std::vector<FileVantleResponse>>> list_file_vantles(auth::AuthUser caller,
                                                                                    pg::Pool db,
                                                                                    web::Path<std::string> slug);
// POST /api/v1/vantles/{slug}/file-vantles
boost::asio::awaitable<AppResult<web::Created<FileVantleResponse>>> create_file_vantle(
    auth::AuthUser caller, pg::Pool db, web::Path<std::string> slug, web::Json<CreateFileVantleRequest> body);
// PATCH /api/v1/vantles/{slug}/file-vantles/{file_vantle_id}
boost::asio::awaitable<AppResult<MessageResponse>> update_file_vantle(auth::AuthUser caller, pg::Pool db,
                                                                      FileVantlePath path,
                                                                      web::Json<UpdateFileVantleRequest> body);
// DELETE /api/v1/vantles/{slug}/file-vantles/{file_vantle_id}: its files go
// with it, their bytes given back and their contents removed from the store.
boost::asio::awaitable<AppResult<MessageResponse>> delete_file_vantle(auth::AuthUser caller,
                                                                      const app::AppState& state,
                                                                      FileVantlePath path);

// GET /api/v1/vantles/{slug}/file-vantles/{file_vantle_id}/files
boost::asio::awaitable<AppResult<std::vector<FileResponse>>> list_files(auth::AuthUser caller, pg::Pool db,
                                                                        FileVantlePath path);
// POST /api/v1/vantles/{slug}/file-vantles/{file_vantle_id}/files (multipart)
boost::asio::awaitable<AppResult<web::Created<FileResponse>>> upload_file(auth::AuthUser caller,
                                                                          const app::AppState& state,
                                                                          FileVantlePath path, web::Multipart form);
// GET /api/v1/vantles/{slug}/file-vantles/{file_vantle_id}/files/{file_id}/download
boost::asio::awaitable<AppResult<FileDownloadResponse>> download_file(auth::AuthUser caller,
                                                                      const app::AppState& state, FilePath path);
// DELETE /api/v1/vantles/{slug}/file-vantles/{file_vantle_id}/files/{file_id}
boost::asio::awaitable<AppResult<MessageResponse>> delete_file(auth::AuthUser caller, const app::AppState& state,
                                                               FilePath path);

web::Operation list_file_vantles_doc();
web::Operation create_file_vantle_doc();
web::Operation update_file_vantle_doc();
web::Operation delete_file_vantle_doc();
web::Operation list_files_doc();
web::Operation upload_file_doc();
web::Operation download_file_doc();
web::Operation delete_file_doc();

void register_routes(const app::Groups& groups);

}  // namespace davrel::file_vantles
