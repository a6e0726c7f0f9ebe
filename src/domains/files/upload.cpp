/*
 * Saving an upload runs in three steps: reserve the bytes, send the contents to the object store,
 * insert the row. The row comes last because it stores the key that the upload returns. A failure
 * after the reservation undoes the finished steps, newest first, and the caller gets the error
 * that started the unwinding, not one from the cleanup.
 */
#include "domains/files/upload.hpp"

#include <boost/asio/this_coro.hpp>

#include "common/logging.hpp"
#include "domains/files/accounting.hpp"
#include "domains/files/store.hpp"

namespace davrel::files::upload {

namespace {

std::shared_ptr<spdlog::logger> log() { return logging::get("davrel_server::api::routes::file_vantles"); }

// Adds the negated size, so a 1000-byte upload is undone with -1000. A failure here is only
// logged, which leaves the caller free to return its own error.
boost::asio::awaitable<void> release(const pg::Pool& db, VantleId vantle, std::int64_t size) {
  if (auto r = co_await accounting::update_storage_used(db, vantle, -size); !r)
    log()->error("Failed to release storage reservation for vantle {}: {}", vantle.to_string(), r.error().message);
}

}  // namespace

boost::asio::awaitable<AppResult<FileResponse>> store_file(pg::Pool db, objectstore::SeaweedClient seaweed, Upload u) {
  // Nothing below may be cut short between the charge and its settling.
  co_await boost::asio::this_coro::reset_cancellation_state();
  co_await boost::asio::this_coro::throw_if_cancelled(false);

  // Must be read before the contents are moved into the upload; the same figure is reserved,
  // recorded and released.
  const auto size = static_cast<std::int64_t>(u.contents.size());
  DAVREL_CO_TRY(co_await accounting::try_reserve_storage(db, u.vantle, size));

  auto fid = co_await seaweed.upload(std::move(u.contents), u.filename, u.content_type);
  if (!fid) {
    co_await release(db, u.vantle, size);
    co_return err(AppError::internal(fid.error()));
  }

  const NewFile row{.id = FileId(Uuid::random_v4()),
                    .file_vantle_id = u.file_vantle,
                    .filename = u.filename,
                    .content_type = u.content_type,
                    .size_bytes = size,
                    .storage_key = *fid,
                    .uploaded_by = u.uploader};
  auto created = co_await store::insert_file(db, row);
  if (!created) {
    if (auto gone = co_await seaweed.delete_file(*fid); !gone)
      log()->error("Failed to clean up orphaned SeaweedFS object {}: {}", *fid, gone.error());
    co_await release(db, u.vantle, size);
    co_return err(std::move(created).error());
  }
  co_return std::move(*created);
}

}  // namespace davrel::files::upload
