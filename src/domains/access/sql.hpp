#pragma once
// The statements of the per-vantle look-ups. Columns are named after the
// fields of the records they decode into (access.hpp).
#include <string_view>

namespace davrel::access::sql {

// The vantle with exactly this slug, case included.
inline constexpr std::string_view kVantleBySlug = "SELECT id, owner_id FROM vantles WHERE slug = $1";

inline constexpr std::string_view kIsMember =
    "SELECT EXISTS(SELECT 1 FROM vantle_members WHERE vantle_id = $1 AND user_id = $2)";

// A ban without end, or ending strictly after the database's NOW().
inline constexpr std::string_view kIsBanned =
    "SELECT EXISTS(SELECT 1 FROM vantle_bans WHERE vantle_id = $1 AND user_id = $2 "
    "AND (expires_at IS NULL OR expires_at > NOW()))";

// No row when the vantle does not exist.
inline constexpr std::string_view kIsOwner = "SELECT owner_id = $2 FROM vantles WHERE id = $1";

// The OR of the masks of the user's roles in the vantle; 0 without roles.
inline constexpr std::string_view kRoleMask =
    "SELECT COALESCE(BIT_OR(r.permissions), 0) FROM member_roles mr JOIN roles r ON r.id = mr.role_id "
    "WHERE mr.vantle_id = $1 AND mr.user_id = $2";

// The highest position among the user's roles in the vantle; NULL without
// roles.
inline constexpr std::string_view kHighestPosition =
    "SELECT MAX(r.position) FROM member_roles mr JOIN roles r ON r.id = mr.role_id "
    "WHERE mr.vantle_id = $1 AND mr.user_id = $2";

}  // namespace davrel::access::sql
