/*
 * Holds the SQL texts for reading, counting, locking, adding and deleting showcase items, with
 * values passed as numbered parameters. Creating an item relies on several of them in one
 * transaction: the lock first, then the count and the highest position, then the insert.
 */
#pragma once
// The showcase routes' statements.
#include <string_view>

namespace davrel::showcase::sql {

// Ends after the FROM clause with a space, so a WHERE can follow directly. The LEFT JOIN keeps
// items without a post, with a null post_content.
#define DAVREL_SHOWCASE_JOINED_COLUMNS                                                                      \
  "si.id, si.user_id, si.item_type, si.post_id, p.content AS post_content, si.media_url, si.link_url, "    \
  "si.link_title, si.link_description, si.link_image, si.position, si.created_at "                          \
  "FROM showcase_items si LEFT JOIN posts p ON p.id = si.post_id "

inline constexpr std::string_view kList =
    "SELECT " DAVREL_SHOWCASE_JOINED_COLUMNS "WHERE si.user_id = $1 ORDER BY si.position LIMIT 20";
inline constexpr std::string_view kItem = "SELECT " DAVREL_SHOWCASE_JOINED_COLUMNS "WHERE si.id = $1";
inline constexpr std::string_view kCount = "SELECT COUNT(*) FROM showcase_items WHERE user_id = $1";
inline constexpr std::string_view kPostAuthor = "SELECT author_id FROM posts WHERE id = $1";
// Creations of one user run one at a time (until their transaction ends),
// so the count and the next position they read stay true up to the insert.
inline constexpr std::string_view kLockUser =
    "SELECT pg_advisory_xact_lock(hashtextextended('showcase_items:' || $1::text, 0))";
// Gives one row holding null, not zero rows, when the user has no items yet.
inline constexpr std::string_view kMaxPosition =
    "SELECT MAX(position)::bigint FROM showcase_items WHERE user_id = $1";
// RETURNING sees only the inserted row, so a typed null stands in for post_content and keeps the
// columns the same as in the joined reads.
inline constexpr std::string_view kInsert =
    "INSERT INTO showcase_items (user_id, item_type, post_id, media_url, link_url, link_title, link_description, "
    "link_image, position) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9) RETURNING id, user_id, item_type, post_id, "
    "NULL::text AS post_content, media_url, link_url, link_title, link_description, link_image, position, "
    "created_at";
inline constexpr std::string_view kOwner = "SELECT user_id FROM showcase_items WHERE id = $1";
inline constexpr std::string_view kDelete = "DELETE FROM showcase_items WHERE id = $1";

#undef DAVREL_SHOWCASE_JOINED_COLUMNS

}  // namespace davrel::showcase::sql
