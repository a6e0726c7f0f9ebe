/*
 * Holds the SQL as constants with numbered placeholders, so values are bound apart from the text
 * and their order matters. Where a row is addressed by its own id together with its vantle, the
 * row id is $1 and the vantle id $2. The tables that tie a user to a vantle take the vantle first,
 * then the user. Inserts that produce values the caller needs hand them back with RETURNING.
 */
#pragma once
// The statements of the role, section, invite and ban routes. Columns are
// named after the fields of the records they decode into (records.hpp).
#include <string_view>

namespace davrel::roles::sql {

// ---- roles
inline constexpr std::string_view kListRoles =
    "SELECT id, vantle_id, name, color, badge_url, permissions, position FROM roles WHERE vantle_id = $1 "
    "ORDER BY position DESC";
// The vantle condition turns a role of another vantle into no row at all.
inline constexpr std::string_view kRoleHead =
    "SELECT position, permissions FROM roles WHERE id = $1 AND vantle_id = $2";
inline constexpr std::string_view kInsertRole =
    "INSERT INTO roles (vantle_id, name, color, permissions, position) VALUES ($1, $2, $3, $4, $5) RETURNING id";
inline constexpr std::string_view kDeleteRole = "DELETE FROM roles WHERE id = $1 AND vantle_id = $2";
// Assigning a role twice leaves the first row in place and is no error.
inline constexpr std::string_view kAssignRole =
    "INSERT INTO member_roles (vantle_id, user_id, role_id) VALUES ($1, $2, $3) ON CONFLICT DO NOTHING";
inline constexpr std::string_view kUnassignRole =
    "DELETE FROM member_roles WHERE vantle_id = $1 AND user_id = $2 AND role_id = $3";

// ---- sections
inline constexpr std::string_view kListSections =
    "SELECT id, vantle_id, name, position FROM sections WHERE vantle_id = $1 ORDER BY position";
inline constexpr std::string_view kInsertSection =
    "INSERT INTO sections (vantle_id, name, position) VALUES ($1, $2, $3) RETURNING id";
inline constexpr std::string_view kSectionExists =
    "SELECT EXISTS(SELECT 1 FROM sections WHERE id = $1 AND vantle_id = $2)";
// The one section statement without a vantle condition; run it only on an id already checked
// against its vantle.
inline constexpr std::string_view kSectionById = "SELECT id, vantle_id, name, position FROM sections WHERE id = $1";
inline constexpr std::string_view kDeleteSection = "DELETE FROM sections WHERE id = $1 AND vantle_id = $2";

// ---- invites
inline constexpr std::string_view kListInvites =
    "SELECT id, vantle_id, code, created_by, uses, max_uses, expires_at, created_at FROM invites "
    "WHERE vantle_id = $1 ORDER BY created_at DESC";
// The creation time is returned because the database sets it. The use count is not given either
// and starts at the column's default.
inline constexpr std::string_view kInsertInvite =
    "INSERT INTO invites (vantle_id, code, created_by, max_uses, expires_at) VALUES ($1, $2, $3, $4, $5) "
    "RETURNING id, created_at";
inline constexpr std::string_view kDeleteInvite = "DELETE FROM invites WHERE id = $1 AND vantle_id = $2";
// Expiry is read, not filtered on, so the reader can tell an expired code from an unknown one. The
// use limit is left to the counting update.
inline constexpr std::string_view kInviteByCode = "SELECT id, vantle_id, expires_at FROM invites WHERE code = $1";
// The guard is evaluated on the locked row, so concurrent accepts never
// push `uses` past `max_uses`.
inline constexpr std::string_view kCountInviteUse =
    "UPDATE invites SET uses = uses + 1 WHERE id = $1 AND (max_uses IS NULL OR uses < max_uses) RETURNING id";
// An invite row knows its vantle only by id, while the answer to an acceptance names the slug.
inline constexpr std::string_view kVantleSlug = "SELECT slug FROM vantles WHERE id = $1";

// ---- bans
inline constexpr std::string_view kListBans =
    "SELECT sb.id, sb.vantle_id, sb.user_id, u.username, sb.banned_by, sb.reason, sb.expires_at, sb.created_at "
    "FROM vantle_bans sb JOIN users u ON u.id = sb.user_id WHERE sb.vantle_id = $1 ORDER BY sb.created_at DESC";
// A second ban of the same user changes nothing: the reason and expiry of the first stay, and no
// row is inserted.
inline constexpr std::string_view kInsertBan =
    "INSERT INTO vantle_bans (vantle_id, user_id, banned_by, reason, expires_at) VALUES ($1, $2, $3, $4, $5) "
    "ON CONFLICT (vantle_id, user_id) DO NOTHING";
// Needed besides removing the membership, because the role mask is computed from member_roles
// without looking at vantle_members; rows left here would still count.
inline constexpr std::string_view kDeleteMemberRoles = "DELETE FROM member_roles WHERE vantle_id = $1 AND user_id = $2";
inline constexpr std::string_view kDeleteMembership =
    "DELETE FROM vantle_members WHERE vantle_id = $1 AND user_id = $2";
// Removes the ban alone; membership and roles deleted earlier do not come back with it.
inline constexpr std::string_view kDeleteBan = "DELETE FROM vantle_bans WHERE vantle_id = $1 AND user_id = $2";

}  // namespace davrel::roles::sql
