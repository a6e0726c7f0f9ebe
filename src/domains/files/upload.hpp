#pragma once
// Storing one uploaded file: charge its size to the vantle's pool, put the
// contents into the object store, record the row. A failure after the
// charge gives it back (and removes stored contents the row never got).
#include <boost/asio/awaitable.hpp>

#include <string>

#include "domains/files/records.hpp"
#include "domains/ids.hpp"
#include "error/app_error.hpp"
#include "objectstore/seaweedfs.hpp"
#include "pg/pool.hpp"

namespace davrel::files::upload {

struct Upload {
  VantleId vantle;
  FileVantleId file_vantle;
  UserId uploader;
  std::string filename;
  std::string content_type;
  std::string contents;
};

// Runs to its end even when the request that asked for it is abandoned, so
// a charge is never left without its file.
boost::asio::awaitable<AppResult<FileResponse>> store_file(pg::Pool db, objectstore::SeaweedClient seaweed, Upload u);

}  // namespace davrel::files::upload
