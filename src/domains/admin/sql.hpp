#pragma once
// The console's statements. Every value a request carries is bound; the
// search text keeps its LIKE meaning (% and _ match as patterns).
#include <string_view>

namespace davrel::admin::sql {

// ---- user directory: $1 search text, $2 pattern, $3 status, $4 limit, $5 offset
#define DAVREL_ADMIN_USER_COLUMNS                                                          \
  "SELECT u.id, u.username, u.email, u.display_name, u.is_platform_admin, u.is_active,\n" \
  "       u.subscription::text AS subscription, u.platform_banned_at, u.created_at,\n"    \
  "       (SELECT COUNT(*) FROM vantle_members sm WHERE sm.user_id = u.id) AS vantle_count\n" \
  "FROM users u\n"

inline constexpr std::string_view kListUsers = DAVREL_ADMIN_USER_COLUMNS
    "WHERE ($1 = '' OR u.username ILIKE $2 OR u.email ILIKE $2)\n"
    "  AND ($3 = 'all'\n"
    "    OR ($3 = 'active' AND u.is_active = true AND u.platform_banned_at IS NULL)\n"
    "    OR ($3 = 'suspended' AND u.is_active = false)\n"
    "    OR ($3 = 'banned' AND u.platform_banned_at IS NOT NULL))\n"
    "ORDER BY u.created_at DESC\n"
    "LIMIT $4 OFFSET $5";

inline constexpr std::string_view kGetUser = DAVREL_ADMIN_USER_COLUMNS "WHERE u.id = $1";
#undef DAVREL_ADMIN_USER_COLUMNS

inline constexpr std::string_view kUserExists = "SELECT EXISTS(SELECT 1 FROM users WHERE id = $1)";

// ---- platform ban
inline constexpr std::string_view kBan =
    "UPDATE users SET platform_banned_at = NOW(), platform_ban_reason = $2, is_active = false "
    "WHERE id = $1 AND platform_banned_at IS NULL";
inline constexpr std::string_view kUnban =
    "UPDATE users SET platform_banned_at = NULL, platform_ban_reason = NULL, is_active = true "
    "WHERE id = $1 AND platform_banned_at IS NOT NULL";
inline constexpr std::string_view kDeleteRefreshTokens = "DELETE FROM refresh_tokens WHERE user_id = $1";

// ---- vantles: $1 search text, $2 pattern, $3 limit, $4 offset
inline constexpr std::string_view kListVantles =
    "SELECT s.id, s.name, s.slug, s.owner_id, u.username AS owner_username,\n"
    "       (SELECT COUNT(*) FROM vantle_members sm WHERE sm.vantle_id = s.id) AS member_count,\n"
    "       s.created_at\n"
    "FROM vantles s\n"
    "JOIN users u ON u.id = s.owner_id\n"
    "WHERE ($1 = '' OR s.name ILIKE $2 OR s.slug ILIKE $2)\n"
    "ORDER BY s.created_at DESC\n"
    "LIMIT $3 OFFSET $4";

// The forced deletion, in one transaction; the row lock keeps a concurrent
// deletion from passing the look-up twice and new references out. The
// vantle row itself goes through vantles::store::delete_locked.
inline constexpr std::string_view kLockVantle = "SELECT name FROM vantles WHERE id = $1 FOR UPDATE";
inline constexpr std::string_view kDeleteMemberRoles = "DELETE FROM member_roles WHERE vantle_id = $1";
inline constexpr std::string_view kDeleteMembers = "DELETE FROM vantle_members WHERE vantle_id = $1";
inline constexpr std::string_view kDeleteBans = "DELETE FROM vantle_bans WHERE vantle_id = $1";

// ---- dashboard
inline constexpr std::string_view kCountUsers = "SELECT COUNT(*) FROM users";
inline constexpr std::string_view kActiveUsers24h =
    "SELECT COUNT(DISTINCT user_id) FROM refresh_tokens WHERE created_at > NOW() - INTERVAL '24 hours'";
inline constexpr std::string_view kCountVantles = "SELECT COUNT(*) FROM vantles";
inline constexpr std::string_view kPendingReports = "SELECT COUNT(*) FROM reports WHERE status = 'pending'";
inline constexpr std::string_view kTotalStorage = "SELECT COALESCE(SUM(storage_used), 0)::BIGINT FROM vantles";

inline constexpr std::string_view kProbe = "SELECT 1";

}  // namespace davrel::admin::sql
