#pragma once
// The file and storage statements. Columns are named after the fields of
// the records they decode into (records.hpp and the rows in store.hpp).
#include <string_view>

namespace davrel::files::sql {

// ---- the per-vantle lock
// Taken first by every short transaction that changes a vantle's used bytes
// or decides on its grace period, so those steps of one vantle run one after
// another. NO KEY UPDATE leaves the row's key alone: inserts that refer to
// the vantle (their foreign-key check takes KEY SHARE) are not held up.
inline constexpr std::string_view kLockVantle = "SELECT 1 FROM vantles WHERE id = $1 FOR NO KEY UPDATE";

// ---- accounting
inline constexpr std::string_view kReserve =
    "UPDATE vantles SET storage_used = storage_used + $1, updated_at = NOW() "
    "WHERE id = $2 AND storage_used + $1 <= "
    "(SELECT COALESCE(SUM(storage_contributed), 0)::BIGINT FROM vantle_members WHERE vantle_id = $2)";
inline constexpr std::string_view kAdjustUsed =
    "UPDATE vantles SET storage_used = GREATEST(storage_used + $1, 0), updated_at = NOW() WHERE id = $2";

// ---- file vantles
inline constexpr std::string_view kListFileVantles =
    "SELECT id, vantle_id, section_id, name, position FROM file_vantles WHERE vantle_id = $1 ORDER BY position";
inline constexpr std::string_view kInsertFileVantle =
    "INSERT INTO file_vantles (vantle_id, section_id, name, position) VALUES ($1, $2, $3, $4) RETURNING id";

// ---- files
inline constexpr std::string_view kFileVantleExists =
    "SELECT EXISTS(SELECT 1 FROM file_vantles WHERE id = $1 AND vantle_id = $2)";
inline constexpr std::string_view kInsertFile =
    "INSERT INTO files (id, file_vantle_id, filename, content_type, size_bytes, storage_key, uploaded_by) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7) "
    "RETURNING id, file_vantle_id, filename, content_type, size_bytes, storage_key, uploaded_by, created_at";
inline constexpr std::string_view kListFiles =
    "SELECT f.id, f.file_vantle_id, f.filename, f.content_type, f.size_bytes, f.storage_key, "
    "f.uploaded_by, f.created_at FROM files f JOIN file_vantles fs ON fs.id = f.file_vantle_id "
    "WHERE f.file_vantle_id = $1 AND fs.vantle_id = $2 ORDER BY f.created_at DESC";
inline constexpr std::string_view kFileStorageKey =
    "SELECT f.storage_key FROM files f JOIN file_vantles fs ON fs.id = f.file_vantle_id "
    "WHERE f.id = $1 AND f.file_vantle_id = $2 AND fs.vantle_id = $3";
inline constexpr std::string_view kFileForDelete =
    "SELECT f.id, f.storage_key, f.size_bytes, f.uploaded_by FROM files f "
    "JOIN file_vantles fs ON fs.id = f.file_vantle_id "
    "WHERE f.id = $1 AND f.file_vantle_id = $2 AND fs.vantle_id = $3";
// Only the deletion that removed the row gives its bytes back.
inline constexpr std::string_view kDeleteFile = "DELETE FROM files WHERE id = $1 RETURNING size_bytes, storage_key";

// ---- file vantle deletion: its files' rows go first, so their bytes and
// keys are known; then the channel itself.
inline constexpr std::string_view kDeleteFilesOfFileVantle =
    "DELETE FROM files f USING file_vantles fs WHERE fs.id = f.file_vantle_id AND f.file_vantle_id = $1 "
    "AND fs.vantle_id = $2 RETURNING f.size_bytes, f.storage_key";
inline constexpr std::string_view kDeleteFileVantle = "DELETE FROM file_vantles WHERE id = $1 AND vantle_id = $2";

// ---- personal storage and contributions
inline constexpr std::string_view kLockUser = "SELECT 1 FROM users WHERE id = $1 FOR NO KEY UPDATE";
inline constexpr std::string_view kUserTier = "SELECT subscription::text FROM users WHERE id = $1";
inline constexpr std::string_view kActivePacks =
    "SELECT pack::text FROM storage_addons WHERE user_id = $1 AND active = true";
inline constexpr std::string_view kUserContributedTotal =
    "SELECT COALESCE(SUM(storage_contributed), 0)::NUMERIC::TEXT FROM vantle_members WHERE user_id = $1";
inline constexpr std::string_view kContributionOpt =
    "SELECT storage_contributed FROM vantle_members WHERE vantle_id = $1 AND user_id = $2";
inline constexpr std::string_view kSetContribution =
    "UPDATE vantle_members SET storage_contributed = $1 WHERE vantle_id = $2 AND user_id = $3";

// ---- statistics
inline constexpr std::string_view kContribution = kContributionOpt;
inline constexpr std::string_view kNewestOpenPeriod =
    "SELECT overage_bytes, expires_at FROM storage_grace_periods WHERE vantle_id = $1 AND resolved = false "
    "ORDER BY started_at DESC LIMIT 1";

// ---- the enforcer
inline constexpr std::string_view kExpiredPeriods =
    "SELECT id, vantle_id FROM storage_grace_periods WHERE expires_at < NOW() AND resolved = false";
inline constexpr std::string_view kOldestFile =
    "SELECT f.id, f.storage_key, f.size_bytes, fs.vantle_id FROM files f "
    "JOIN file_vantles fs ON fs.id = f.file_vantle_id WHERE fs.vantle_id = $1 AND f.id <> ALL($2) "
    "ORDER BY f.created_at ASC LIMIT 1";
inline constexpr std::string_view kResolvePeriod = "UPDATE storage_grace_periods SET resolved = true WHERE id = $1";

}  // namespace davrel::files::sql
