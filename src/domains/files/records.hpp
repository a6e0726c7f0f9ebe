#pragma once
// What the file and storage routes take and answer with. Each description
// drives the JSON, the row decoding (the statements in sql.hpp name their
// columns after these fields) and the API document.
#include <boost/describe.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "common/patch.hpp"
#include "common/time.hpp"
#include "domains/ids.hpp"
#include "json/json.hpp"

namespace davrel::files {

// One file vantle, as the channel routes answer it.
struct FileVantleResponse {
  FileVantleId id;
  VantleId vantle_id;
  std::optional<SectionId> section_id;  // always written, null without a section
  std::string name;
  std::int32_t position = 0;
};
BOOST_DESCRIBE_STRUCT(FileVantleResponse, (), (id, vantle_id, section_id, name, position))

struct CreateFileVantleRequest {
  std::string name;
  std::optional<SectionId> section_id;
  std::optional<std::int32_t> position;  // none: 0
};
BOOST_DESCRIBE_STRUCT(CreateFileVantleRequest, (), (name, section_id, position))

// Absent and null leave the name and the position; the section has three
// states.
struct UpdateFileVantleRequest {
  std::optional<std::string> name;
  Patch<SectionId> section_id;
  std::optional<std::int32_t> position;
  static constexpr json::FieldDoc json_field_docs[] = {
      {"section_id", "Absent = unchanged, null = clear section, value = move to section"}};
};
BOOST_DESCRIBE_STRUCT(UpdateFileVantleRequest, (), (name, section_id, position))

// A file as an upload stores it.
struct NewFile {
  FileId id;
  FileVantleId file_vantle_id;
  std::string filename;
  std::string content_type;
  std::int64_t size_bytes = 0;
  std::string storage_key;
  UserId uploaded_by;
};
BOOST_DESCRIBE_STRUCT(NewFile, (), (id, file_vantle_id, filename, content_type, size_bytes, storage_key, uploaded_by))

// One stored file.
struct FileResponse : NewFile {
  Timestamp created_at;
};
BOOST_DESCRIBE_STRUCT(FileResponse, (NewFile), (created_at))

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
