/*
 * Runs the statements on file vantles and files, and keeps a vantle's used bytes in step when
 * files are removed. Reads and inserts are single statements; the two removals are transactions
 * that lock the vantle, delete rows and give their bytes back. Object contents are not touched
 * here: removals return the storage keys to the caller. Parameters taken by reference must outlive
 * the await.
 */
#include "domains/files/store.hpp"

#include <limits>

#include "domains/files/accounting.hpp"
#include "domains/files/sql.hpp"
#include "pg/typed.hpp"

namespace davrel::files::store {

using boost::asio::awaitable;

PgResult<pg::TypedStream<FileVantleResponse>> list_file_vantles(const pg::Pool& db, VantleId vantle) {
  co_return co_await pg::stream_all<FileVantleResponse>(db, sql::kListFileVantles, vantle);
}

PgResult<FileVantleId> insert_file_vantle(const pg::Pool& db, VantleId vantle, const std::optional<SectionId>& section,
                                          const std::string& name, std::int32_t position) {
  co_return co_await pg::scalar<FileVantleId>(db, sql::kInsertFileVantle, vantle, section, name, position);
}

PgResult<bool> file_vantle_exists(const pg::Pool& db, FileVantleId file_vantle, VantleId vantle) {
  co_return co_await pg::exists(db, sql::kFileVantleExists, file_vantle, vantle);
}

// Adds only the row; the vantle's used bytes are not changed here. The arguments follow $1 to $7
// in order, and `created_at` comes back from the database.
PgResult<FileResponse> insert_file(const pg::Pool& db, const NewFile& f) {
  co_return co_await pg::fetch_one<FileResponse>(db, sql::kInsertFile, f.id, f.file_vantle_id, f.filename,
                                                 f.content_type, f.size_bytes, f.storage_key, f.uploaded_by);
}

// The vantle is matched too, so a file vantle belonging to another vantle gives an empty list, not
// an error.
PgResult<pg::TypedStream<FileResponse>> list_files(const pg::Pool& db, FileVantleId file_vantle, VantleId vantle) {
  co_return co_await pg::stream_all<FileResponse>(db, sql::kListFiles, file_vantle, vantle);
}

PgResult<std::optional<std::string>> storage_key(const pg::Pool& db, FileId file, FileVantleId file_vantle,
                                                 VantleId vantle) {
  co_return co_await pg::scalar_opt<std::string>(db, sql::kFileStorageKey, file, file_vantle, vantle);
}

// Takes no lock, so the row may be gone by the time `remove_file` runs; that call then returns
// empty.
PgResult<std::optional<FileForDelete>> file_for_delete(const pg::Pool& db, FileId file, FileVantleId file_vantle,
                                                       VantleId vantle) {
  co_return co_await pg::fetch_opt<FileForDelete>(db, sql::kFileForDelete, file, file_vantle, vantle);
}

// The delete matches the file's id alone, while the bytes go back to `vantle`, so the caller must
// pass the vantle that owns the file.
PgResult<std::optional<Removed>> remove_file(const pg::Pool& db, VantleId vantle, FileId file) {
  using R = Result<std::optional<Removed>, pg::Error>;
  co_return co_await db.transaction([&](pg::Connection& c) -> awaitable<R> {
    if (auto lock = co_await c.query(sql::kLockVantle, vantle); !lock) co_return unexpected(std::move(lock).error());
    auto removed = co_await pg::fetch_opt<Removed>(c, sql::kDeleteFile, file);
    if (!removed) co_return unexpected(std::move(removed).error());
    // Of two deletions of one file, the later finds no row and stops here, so the bytes are given
    // back once.
    if (!*removed) co_return std::optional<Removed>{};
    if (auto r = co_await accounting::update_storage_used(c, vantle, -(*removed)->size_bytes); !r)
      co_return unexpected(std::move(r).error());
    co_return std::move(*removed);
  });
}

PgResult<std::optional<std::vector<Removed>>> remove_file_vantle(const pg::Pool& db, VantleId vantle,
                                                                 FileVantleId file_vantle) {
  using R = Result<std::optional<std::vector<Removed>>, pg::Error>;
  co_return co_await db.transaction([&](pg::Connection& c) -> awaitable<R> {
    if (auto lock = co_await c.query(sql::kLockVantle, vantle); !lock) co_return unexpected(std::move(lock).error());
    auto files = co_await pg::fetch_all<Removed>(c, sql::kDeleteFilesOfFileVantle, file_vantle, vantle);
    if (!files) co_return unexpected(std::move(files).error());
    // The row count tells a missing file vantle (empty optional) from one that held no files (an
    // empty vector).
    auto gone = co_await c.execute(sql::kDeleteFileVantle, file_vantle, vantle);
    if (!gone) co_return unexpected(std::move(gone).error());
    // No such file vantle in this vantle: then no file was removed either.
    if (*gone == 0) co_return std::optional<std::vector<Removed>>{};
    // Sizes are never negative; the sum saturates rather than wrap.
    std::int64_t total = 0;
    // Once at the maximum, a further positive size overflows again and is set back to it. The
    // maximum can also be negated below without overflow.
    for (const auto& f : *files)
      if (__builtin_add_overflow(total, f.size_bytes, &total)) total = std::numeric_limits<std::int64_t>::max();
    // Files of 300 and 200 bytes lower the used bytes by 500 in one update; with nothing to give
    // back, the update is skipped.
    if (total != 0) {
      if (auto r = co_await accounting::update_storage_used(c, vantle, -total); !r)
        co_return unexpected(std::move(r).error());
    }
    co_return std::optional<std::vector<Removed>>(std::move(*files));
  });
}

}  // namespace davrel::files::store
