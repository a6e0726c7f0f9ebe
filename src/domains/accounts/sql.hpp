#pragma once
// The account routes' statements. Columns are named after the fields of the
// records they decode into (records.hpp, store.hpp).
#include <string_view>

namespace davrel::accounts::sql {

// ---- registration
inline constexpr std::string_view kCountTaken =
    "SELECT COUNT(*) FROM users WHERE LOWER(email) = LOWER($1) OR LOWER(username) = LOWER($2)";
inline constexpr std::string_view kInsertUser =
    "INSERT INTO users (email, password_hash, display_name, username) VALUES ($1, $2, $3, $4) RETURNING id";
// A transaction lock per lower-cased address (the two-key form keeps it
// apart from the single-key locks of the migration runner).
inline constexpr std::string_view kLockEmail = "SELECT pg_advisory_xact_lock(1, hashtext(LOWER($1)))";
inline constexpr std::string_view kEmailHeld = "SELECT EXISTS(SELECT 1 FROM users WHERE LOWER(email) = LOWER($1))";

// ---- accounts as the replies describe them
inline constexpr std::string_view kLoginLookup =
    "SELECT id, email, username, display_name, password_hash, mfa_enabled, mfa_secret, is_active FROM users "
    "WHERE LOWER(email) = LOWER($1)";
inline constexpr std::string_view kLoginAccount =
    "SELECT avatar_url, bio, subscription::text, is_platform_admin, onboarding_completed FROM users WHERE id = $1";
// An account as the replies describe it, and whether it is active.
inline constexpr std::string_view kAccount =
    "SELECT id, email, username, display_name, avatar_url, bio, mfa_enabled, subscription::text, is_platform_admin, "
    "onboarding_completed, is_active FROM users WHERE id = $1";

// ---- refresh tokens
inline constexpr std::string_view kInsertRefresh =
    "INSERT INTO refresh_tokens (user_id, token_hash, expires_at) VALUES ($1, $2, NOW() + INTERVAL '30 days')";
inline constexpr std::string_view kConsumeRefresh =
    "DELETE FROM refresh_tokens WHERE token_hash = $1 AND expires_at > NOW() RETURNING id, user_id";
inline constexpr std::string_view kRevokeRefresh = "DELETE FROM refresh_tokens WHERE token_hash = $1";

// ---- the second factor
inline constexpr std::string_view kMfaSecret = "SELECT mfa_secret FROM users WHERE id = $1 AND mfa_enabled = true";
// A new secret on an account whose second factor is off: should the factor
// have come on meanwhile, nothing is written.
inline constexpr std::string_view kStoreSecret =
    "UPDATE users SET mfa_secret = $1 WHERE id = $2 AND mfa_enabled = false";
// A new secret in place of the live one whose code was checked: should the
// live secret have been replaced meanwhile, nothing is written.
inline constexpr std::string_view kReplaceLiveSecret =
    "UPDATE users SET mfa_secret = $1 WHERE id = $2 AND mfa_enabled = true AND mfa_secret = $3";
inline constexpr std::string_view kReadSecret = "SELECT mfa_secret, mfa_enabled FROM users WHERE id = $1";
// Enables only the secret the code was checked against: a setup that
// replaced it in between leaves the second factor off.
inline constexpr std::string_view kEnableMfa = "UPDATE users SET mfa_enabled = true WHERE id = $1 AND mfa_secret = $2";

// ---- cross-domain exchange codes
inline constexpr std::string_view kInsertExchangeCode =
    "INSERT INTO auth_exchange_codes (user_id, code_hash, expires_at) VALUES ($1, $2, NOW() + INTERVAL '60 seconds')";
// One statement consumes the code, so of concurrent exchanges only one gets
// the row: the others wait on its row lock and then find `used` true.
inline constexpr std::string_view kConsumeExchangeCode =
    "UPDATE auth_exchange_codes SET used = true WHERE code_hash = $1 AND used = false AND expires_at > NOW() "
    "RETURNING id, user_id";

// ---- the caller's profile
inline constexpr std::string_view kSelectProfile =
    "SELECT id, email, username, display_name, avatar_url, bio, mfa_enabled, subscription::text, created_at "
    "FROM users WHERE id = $1";
// The statement names only the fields given (the display name before the bio).
inline constexpr std::string_view kUpdateDisplayName =
    "UPDATE users SET updated_at = NOW(), display_name = $2 WHERE id = $1";
inline constexpr std::string_view kUpdateBio = "UPDATE users SET updated_at = NOW(), bio = $2 WHERE id = $1";
inline constexpr std::string_view kUpdateDisplayNameAndBio =
    "UPDATE users SET updated_at = NOW(), display_name = $2, bio = $3 WHERE id = $1";
inline constexpr std::string_view kSetAvatar = "UPDATE users SET avatar_url = $1, updated_at = NOW() WHERE id = $2";

}  // namespace davrel::accounts::sql
