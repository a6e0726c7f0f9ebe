/*
 * Supplies the name lookup and the queries that fill the two hub cards. The columns of kResolve
 * and kSettings are read by index, so their order must not change without the reading code.
 */
#pragma once
// The hub's statements (reads only).
#include <string_view>

namespace davrel::hub::sql {

// Compares exactly, so the caller has to pass the name already lower-cased.
inline constexpr std::string_view kResolve = "SELECT entity_type, entity_id FROM namespace WHERE name = $1";
inline constexpr std::string_view kUser =
    "SELECT id, username, display_name, avatar_url, bio FROM users WHERE id = $1";
// Always one row, also for a user who never saved page settings.
inline constexpr std::string_view kSettings =
    "SELECT s.status_text, COALESCE(s.custom_links, '[]'::jsonb)::text, COALESCE(s.show_vantles, true) "
    "FROM (SELECT $1::uuid AS uid) AS t LEFT JOIN user_social_settings s ON s.user_id = t.uid";
inline constexpr std::string_view kBadges =
    "SELECT b.id, b.name, b.icon, b.color FROM badges b JOIN user_badges ub ON ub.badge_id = b.id "
    "WHERE ub.user_id = $1 ORDER BY ub.awarded_at DESC LIMIT 5";
// Joins the members twice: own keeps the vantles this user belongs to, every counts all their
// members. A vantle of 12 including the user gives 12; counting own alone would give 1.
inline constexpr std::string_view kVantles =
    "SELECT v.id, v.name, v.slug, v.icon_url, COUNT(every.user_id) AS member_count, 0::bigint AS online_count "
    "FROM vantles v JOIN vantle_members own ON own.vantle_id = v.id AND own.user_id = $1 "
    "JOIN vantle_members every ON every.vantle_id = v.id "
    "GROUP BY v.id, v.name, v.slug, v.icon_url ORDER BY v.name";
inline constexpr std::string_view kVantle =
    "SELECT id, name, slug, description, icon_url, banner_url, is_public, owner_id FROM vantles WHERE id = $1";
inline constexpr std::string_view kMemberCount = "SELECT COUNT(*) FROM vantle_members WHERE vantle_id = $1";
inline constexpr std::string_view kOwner = "SELECT id, username, display_name, avatar_url FROM users WHERE id = $1";

}  // namespace davrel::hub::sql
