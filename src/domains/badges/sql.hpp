/*
 * Parameterised statements for defining, listing, awarding and revoking badges, with definitions
 * in badges and holdings in user_badges.
 */
#pragma once
// The badge routes' statements.
#include <string_view>

namespace davrel::badges::sql {

inline constexpr std::string_view kVantleOwner = "SELECT owner_id FROM vantles WHERE id = $1";
// The type is the literal 'custom', not a bound value, so this insert cannot make a badge of
// another type. RETURNING gives the columns of BadgeResponse, which saves a second read.
inline constexpr std::string_view kInsertBadge =
    "INSERT INTO badges (name, description, icon, color, badge_type, vantle_id) VALUES ($1, $2, $3, $4, 'custom', $5) "
    "RETURNING id, name, description, icon, color, badge_type, vantle_id, created_at";
inline constexpr std::string_view kUserBadges =
    "SELECT b.id, b.name, b.description, b.icon, b.color, b.badge_type, b.vantle_id, ub.awarded_at "
    "FROM badges b JOIN user_badges ub ON ub.badge_id = b.id WHERE ub.user_id = $1 ORDER BY ub.awarded_at DESC";
inline constexpr std::string_view kVantleBadges =
    "SELECT id, name, description, icon, color, badge_type, vantle_id, created_at FROM badges "
    "WHERE vantle_id = $1 ORDER BY created_at";
// One row per badge; vantle_id is NULL for a platform badge.
inline constexpr std::string_view kBadgeVantle = "SELECT vantle_id FROM badges WHERE id = $1";
// An award that conflicts with a stored row is skipped without an error: zero rows are affected
// and the first awarded_by stays.
inline constexpr std::string_view kAward =
    "INSERT INTO user_badges (user_id, badge_id, awarded_by) VALUES ($1, $2, $3) ON CONFLICT DO NOTHING";
// Revoking a badge the user does not hold is no error either; the affected count is then 0.
inline constexpr std::string_view kRevoke = "DELETE FROM user_badges WHERE user_id = $1 AND badge_id = $2";

}  // namespace davrel::badges::sql
