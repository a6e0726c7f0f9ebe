#pragma once
// Typed data access for the file routes: each function runs the named
// statements of sql.hpp. Writes that change a vantle's used bytes run in one
// short transaction with the vantle's row locked first.
#include <boost/asio/awaitable.hpp>
#include <boost/describe.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "domains/files/records.hpp"
#include "domains/ids.hpp"
#include "pg/error.hpp"
#include "pg/pool.hpp"
#include "pg/stream.hpp"

namespace davrel::files::store {

template <class T>
using PgResult = boost::asio::awaitable<Result<T, pg::Error>>;

// A vantle's file vantles by position.
PgResult<pg::TypedStream<FileVantleResponse>> list_file_vantles(const pg::Pool& db, VantleId vantle);
// The new file vantle's id.
PgResult<FileVantleId> insert_file_vantle(const pg::Pool& db, VantleId vantle, const std::optional<SectionId>& section,
                                          const std::string& name, std::int32_t position);

PgResult<bool> file_vantle_exists(const pg::Pool& db, FileVantleId file_vantle, VantleId vantle);

// The stored row.
PgResult<FileResponse> insert_file(const pg::Pool& db, const NewFile& f);

// Newest first; a file vantle of another vantle holds nothing.
PgResult<pg::TypedStream<FileResponse>> list_files(const pg::Pool& db, FileVantleId file_vantle, VantleId vantle);
PgResult<std::optional<std::string>> storage_key(const pg::Pool& db, FileId file, FileVantleId file_vantle,
                                                 VantleId vantle);

struct FileForDelete {
  FileId id;
  std::string storage_key;
  std::int64_t size_bytes = 0;
  UserId uploaded_by;
};
BOOST_DESCRIBE_STRUCT(FileForDelete, (), (id, storage_key, size_bytes, uploaded_by))
PgResult<std::optional<FileForDelete>> file_for_delete(const pg::Pool& db, FileId file, FileVantleId file_vantle,
                                                       VantleId vantle);

struct Removed {
  std::int64_t size_bytes = 0;
  std::string storage_key;
};
BOOST_DESCRIBE_STRUCT(Removed, (), (size_bytes, storage_key))

// Removes the file's row and gives its bytes back to the vantle, together;
// nullopt when the row was already gone (another deletion gave them back).
PgResult<std::optional<Removed>> remove_file(const pg::Pool& db, VantleId vantle, FileId file);

// Removes the file vantle with its files' rows and gives their bytes back,
// together; nullopt when the vantle has no such file vantle (nothing
// changed). The removed files are answered so their objects can go.
PgResult<std::optional<std::vector<Removed>>> remove_file_vantle(const pg::Pool& db, VantleId vantle,
                                                                 FileVantleId file_vantle);

}  // namespace davrel::files::store
