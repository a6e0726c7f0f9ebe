#pragma once
// The vantle routes' statements. Columns are named after the fields of the
// records they decode into (records.hpp, access.hpp).
#include <string_view>

namespace davrel::vantles::sql {

// The eleven columns of VantleResponse, in its order; `s` is the vantle.
#define DAVREL_VANTLE_COLUMNS                                                                            \
  "s.id, s.name, s.slug, s.description, s.owner_id, s.icon_url, s.banner_url, s.is_public, "             \
  "(SELECT COUNT(*) FROM vantle_members sm WHERE sm.vantle_id = s.id) as member_count, s.storage_used, " \
  "s.created_at"

// ---- reads
inline constexpr std::string_view kDiscover = "SELECT " DAVREL_VANTLE_COLUMNS
                                              " FROM vantles s WHERE s.is_public = true "
                                              "ORDER BY member_count DESC, s.created_at DESC LIMIT $1 OFFSET $2";
inline constexpr std::string_view kDiscoverSearch =
    "SELECT " DAVREL_VANTLE_COLUMNS
    " FROM vantles s WHERE s.is_public = true AND (s.name ILIKE $3 OR s.description ILIKE $3) "
    "ORDER BY member_count DESC, s.created_at DESC LIMIT $1 OFFSET $2";
inline constexpr std::string_view kMyVantles = "SELECT " DAVREL_VANTLE_COLUMNS
                                               " FROM vantles s JOIN vantle_members m ON m.vantle_id = s.id AND "
                                               "m.user_id = $1 ORDER BY s.name LIMIT $2 OFFSET $3";
inline constexpr std::string_view kVantleBySlug = "SELECT " DAVREL_VANTLE_COLUMNS " FROM vantles s WHERE s.slug = $1";
inline constexpr std::string_view kVantleById = "SELECT " DAVREL_VANTLE_COLUMNS " FROM vantles s WHERE s.id = $1";
inline constexpr std::string_view kMembers =
    "SELECT u.id AS user_id, u.username, u.display_name, u.avatar_url, sm.joined_at, "
    "sm.storage_contributed "
    "FROM vantle_members sm JOIN users u ON u.id = sm.user_id WHERE sm.vantle_id = $1 "
    "ORDER BY sm.joined_at LIMIT $2 OFFSET $3";
inline constexpr std::string_view kJoinLookup = "SELECT id, is_public FROM vantles WHERE slug = $1";

#undef DAVREL_VANTLE_COLUMNS

// ---- create
inline constexpr std::string_view kSlugExists = "SELECT EXISTS(SELECT 1 FROM vantles WHERE slug = $1)";
inline constexpr std::string_view kInsertVantle =
    "INSERT INTO vantles (name, slug, description, owner_id, is_public) VALUES ($1, $2, $3, $4, $5) "
    "RETURNING id, created_at";
inline constexpr std::string_view kInsertOwner =
    "INSERT INTO vantle_members (vantle_id, user_id, storage_contributed, joined_at) VALUES ($1, $2, 0, $3)";
inline constexpr std::string_view kInsertTextVantle =
    "INSERT INTO text_vantles (vantle_id, name, position) VALUES ($1, $2, $3)";
inline constexpr std::string_view kInsertVoiceVantle =
    "INSERT INTO voice_vantles (vantle_id, name, position) VALUES ($1, $2, $3)";
inline constexpr std::string_view kInsertFileVantle =
    "INSERT INTO file_vantles (vantle_id, name, position) VALUES ($1, $2, $3)";

// ---- update and delete
// Absent fields bind NULL and keep their column; updated_at always moves.
inline constexpr std::string_view kUpdateVantle =
    "UPDATE vantles SET updated_at = NOW(), name = COALESCE($2, name), "
    "description = COALESCE($3, description), is_public = COALESCE($4, is_public) WHERE id = $1";
// The deletion, in one transaction with the vantle row locked. Records that
// outlive the vantle (reports, audit entries, wall posts) lose their
// reference to it; its own automod rules go, their triggers with them.
inline constexpr std::string_view kLockVantleForDelete = "SELECT slug FROM vantles WHERE id = $1 FOR UPDATE";
inline constexpr std::string_view kDetachReports = "UPDATE reports SET vantle_id = NULL WHERE vantle_id = $1";
inline constexpr std::string_view kDetachAuditEntries = "UPDATE audit_log SET vantle_id = NULL WHERE vantle_id = $1";
inline constexpr std::string_view kDetachPosts = "UPDATE posts SET vantle_id = NULL WHERE vantle_id = $1";
inline constexpr std::string_view kDeleteAutomodRules = "DELETE FROM automod_rules WHERE vantle_id = $1";
inline constexpr std::string_view kDeleteVantle = "DELETE FROM vantles WHERE id = $1";

// ---- membership
// A concurrent join of the same user inserts nothing here rather than failing.
// A join holds the vantle row in share mode until it commits, and a ban
// holds it exclusively (FOR NO KEY UPDATE) while it stores the ban and
// removes the membership: the two never interleave, so a join either sees
// the committed ban or commits before the ban removes its row.
inline constexpr std::string_view kLockVantleForJoin = "SELECT 1 FROM vantles WHERE id = $1 FOR SHARE";
inline constexpr std::string_view kJoin =
    "INSERT INTO vantle_members (vantle_id, user_id, storage_contributed) VALUES ($1, $2, 0) ON CONFLICT DO NOTHING";
inline constexpr std::string_view kDeleteMemberRoles = "DELETE FROM member_roles WHERE vantle_id = $1 AND user_id = $2";
inline constexpr std::string_view kDeleteMembership =
    "DELETE FROM vantle_members WHERE vantle_id = $1 AND user_id = $2";
inline constexpr std::string_view kMute =
    "UPDATE vantle_members SET muted_until = $1 WHERE vantle_id = $2 AND user_id = $3";
inline constexpr std::string_view kUnmute =
    "UPDATE vantle_members SET muted_until = NULL WHERE vantle_id = $1 AND user_id = $2";

}  // namespace davrel::vantles::sql
