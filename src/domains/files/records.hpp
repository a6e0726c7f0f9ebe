#pragma once
// What the file and storage routes take and answer with. Each description
// drives the JSON, the row decoding (the statements in sql.hpp name their
// columns after these fields) and the API document.
#include <boost/describe.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "common/time.hpp"
#include "domains/ids.hpp"
#include "json/json.hpp"

namespace davrel::files {

// One stored file.
struct FileResponse {
  FileId id;
  FileVantleId file_vantle_id;
  std::string filename;
  std::string content_type;
  std::int64_t size_bytes = 0;
  std::string storage_key;
  UserId uploaded_by;
  Timestamp created_at;
};
BOOST_DESCRIBE_STRUCT(FileResponse, (),
                      (id, file_vantle_id, filename, content_type, size_bytes, storage_key, uploaded_by, created_at))

// Where a client fetches a file's contents: the object store's address.
struct FileDownloadResponse {
  std::string url;
};
BOOST_DESCRIBE_STRUCT(FileDownloadResponse, (), (url))

// A vantle's open grace period, as the statistics show it.
struct GracePeriodInfo {
  std::int64_t overage_bytes = 0;
  Timestamp expires_at;
};
BOOST_DESCRIBE_STRUCT(GracePeriodInfo, (), (overage_bytes, expires_at))

struct StorageStatsResponse {
  std::int64_t pool_total = 0;
  std::int64_t pool_used = 0;
  std::int64_t pool_available = 0;  // never below 0
  std::int64_t your_contribution = 0;
  std::string supporting_label;
  std::optional<GracePeriodInfo> grace_period;  // the key is always written
};
BOOST_DESCRIBE_STRUCT(StorageStatsResponse, (),
                      (pool_total, pool_used, pool_available, your_contribution, supporting_label, grace_period))

struct ContributeStorageRequest {
  std::int64_t amount_bytes = 0;
};
BOOST_DESCRIBE_STRUCT(ContributeStorageRequest, (), (amount_bytes))

}  // namespace davrel::files
