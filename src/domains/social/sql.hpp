/*
 * Holds the SQL text that the store runs, with parameters bound by position, so the numbering here
 * and the argument order there must change together. Result columns are matched to record fields,
 * which is why joined columns carry aliases such as author_username. Post statements that answer
 * with a whole post yield the same seven columns, whether they read, insert or update. In the
 * settings upsert a null parameter means "leave as stored", while in the status upsert it means
 * "clear".
 */
#pragma once
// The social routes' statements. Columns are named after the fields of the
// records they decode into (*_records.hpp, store.hpp).
#include <string_view>

namespace davrel::social::sql {

// ---- direct messages
inline constexpr std::string_view kConversations =
    "SELECT dc.id, CASE WHEN dc.user_a = $1 THEN dc.user_b ELSE dc.user_a END AS other_user_id, "
    "u.username AS other_username, u.display_name AS other_display_name, dc.last_message_at "
    "FROM dm_conversations dc JOIN users u ON u.id = CASE WHEN dc.user_a = $1 THEN dc.user_b ELSE dc.user_a END "
    "WHERE dc.user_a = $1 OR dc.user_b = $1 ORDER BY dc.last_message_at DESC";
// EXISTS yields one row holding true or false, so an unknown id is a plain false and not a missing
// row.
inline constexpr std::string_view kUserExists = "SELECT EXISTS(SELECT 1 FROM users WHERE id = $1)";
// $1 must be the smaller id and $2 the larger, as the row is stored; the same two ids the other
// way round find nothing.
inline constexpr std::string_view kConversationExists =
    "SELECT EXISTS(SELECT 1 FROM dm_conversations WHERE user_a = $1 AND user_b = $2)";
// The two halves of the OR cover both directions, so swapping $1 and $2 selects the same messages.
// Newest come first: with a limit of 50 and an offset of 100, the 100 latest are skipped and the
// next 50 returned.
inline constexpr std::string_view kHistory =
    "SELECT dm.id, dm.sender_id, u.username AS sender_username, dm.content, dm.created_at "
    "FROM direct_messages dm JOIN users u ON u.id = dm.sender_id "
    "WHERE (dm.sender_id = $1 AND dm.recipient_id = $2) OR (dm.sender_id = $2 AND dm.recipient_id = $1) "
    "ORDER BY dm.created_at DESC LIMIT $3 OFFSET $4";
// No row when the id is unknown, which the store passes on as an empty optional.
inline constexpr std::string_view kUsernameById = "SELECT username FROM users WHERE id = $1";
// Gives back just what the database produces, the id and the time; the sender, recipient and
// content are already in the caller's hands. Here $1 and $2 keep the direction of the message,
// unlike the ordered pair of the conversation.
inline constexpr std::string_view kInsertMessage =
    "INSERT INTO direct_messages (sender_id, recipient_id, content) VALUES ($1, $2, $3) RETURNING id, created_at";
// $1 < $2: the pair's ordered ids.
inline constexpr std::string_view kTouchConversation =
    "INSERT INTO dm_conversations (user_a, user_b, last_message_at) VALUES ($1, $2, NOW()) "
    "ON CONFLICT (user_a, user_b) DO UPDATE SET last_message_at = NOW()";

// ---- wall posts
#define DAVREL_POST_COLUMNS                                                                     \
  "p.id, p.author_id, u.username AS author_username, p.content, p.pinned, p.created_at, " \
  "p.updated_at"
// The columns are qualified with p or u because the two tables share names such as id and
// created_at. One row at most, since the post is picked by id.
inline constexpr std::string_view kPostById =
    "SELECT " DAVREL_POST_COLUMNS " FROM posts p JOIN users u ON u.id = p.author_id WHERE p.id = $1";
// In PostgreSQL true sorts above false, so pinned DESC puts pinned posts first and created_at
// orders each group from the newest. The sort comes before the limit: with 3 pinned posts and a
// limit of 10, the first page holds those 3 and the 7 newest others.
inline constexpr std::string_view kPostsByAuthor = "SELECT " DAVREL_POST_COLUMNS
                                                   " FROM posts p JOIN users u ON u.id = p.author_id "
                                                   "WHERE p.author_id = $1 "
                                                   "ORDER BY p.pinned DESC, p.created_at DESC LIMIT $2 OFFSET $3";
#undef DAVREL_POST_COLUMNS
// Lets the author check read one column instead of the whole post. No row means no such post,
// which becomes the 404.
inline constexpr std::string_view kPostAuthor = "SELECT author_id FROM posts WHERE id = $1";
// RETURNING sees the inserted row but cannot join, so the author's name comes from a subselect.
// With its alias the result has the same columns as a read post and decodes into the same record.
// The pinned flag is not given and comes back as the table's default.
inline constexpr std::string_view kInsertPost =
    "INSERT INTO posts (author_id, content) VALUES ($1, $2) RETURNING id, author_id, "
    "(SELECT username FROM users WHERE id = $1) AS author_username, content, pinned, created_at, updated_at";
// A null $2 keeps the text; the edit always counts as a change.
inline constexpr std::string_view kUpdatePost =
    "UPDATE posts SET content = COALESCE($2, content), updated_at = NOW() WHERE id = $1 RETURNING id, author_id, "
    "(SELECT username FROM users WHERE id = author_id) AS author_username, content, pinned, created_at, updated_at";
// A missing post is no error here: the statement affects 0 rows.
inline constexpr std::string_view kDeletePost = "DELETE FROM posts WHERE id = $1";
// The flag is flipped inside the statement rather than read, negated and written back, so two
// toggles at the same moment both count and cancel out. RETURNING gives the value after the flip.
// Pinning also moves updated_at.
inline constexpr std::string_view kTogglePin =
    "UPDATE posts SET pinned = NOT pinned, updated_at = NOW() WHERE id = $1 RETURNING pinned";

// ---- settings and status
#define DAVREL_SETTINGS_COLUMNS                                                                              \
  "layout_style, vibe_mode, accent_color, accent_secondary, background_type, background_value, banner_url, " \
  "card_opacity, card_blur, custom_links, featured_people, show_vantles, show_people, status_text"
// $1 the user, $2..$15 the fourteen settings in declaration order, null
// where the request leaves a setting as it is.
inline constexpr std::string_view kUpsertSettings =
    "INSERT INTO user_social_settings (user_id, " DAVREL_SETTINGS_COLUMNS
    ", updated_at) VALUES ($1, COALESCE($2, 'wall'), COALESCE($3, 'quick'), $4, $5, $6, $7, $8, "
    "COALESCE($9, 1.0), COALESCE($10, 0), COALESCE($11, '[]'::jsonb), COALESCE($12, '{}'), COALESCE($13, true), "
    "COALESCE($14, true), $15, NOW()) ON CONFLICT (user_id) DO UPDATE SET "
    "layout_style = COALESCE($2, user_social_settings.layout_style), "
    "vibe_mode = COALESCE($3, user_social_settings.vibe_mode), "
    "accent_color = COALESCE($4, user_social_settings.accent_color), "
    "accent_secondary = COALESCE($5, user_social_settings.accent_secondary), "
    "background_type = COALESCE($6, user_social_settings.background_type), "
    "background_value = COALESCE($7, user_social_settings.background_value), "
    "banner_url = COALESCE($8, user_social_settings.banner_url), "
    "card_opacity = COALESCE($9, user_social_settings.card_opacity), "
    "card_blur = COALESCE($10, user_social_settings.card_blur), "
    "custom_links = COALESCE($11, user_social_settings.custom_links), "
    "featured_people = COALESCE($12, user_social_settings.featured_people), "
    "show_vantles = COALESCE($13, user_social_settings.show_vantles), "
    "show_people = COALESCE($14, user_social_settings.show_people), "
    "status_text = COALESCE($15, user_social_settings.status_text), updated_at = NOW() "
    "RETURNING " DAVREL_SETTINGS_COLUMNS;
#undef DAVREL_SETTINGS_COLUMNS
// $2 is stored without COALESCE, so a null clears the status; this is the way to remove one, as
// kUpsertSettings keeps the old text on null. For a user without a row the insert names three
// columns and leaves the other settings to the table's defaults.
inline constexpr std::string_view kUpsertStatus =
    "INSERT INTO user_social_settings (user_id, status_text, updated_at) VALUES ($1, $2, NOW()) "
    "ON CONFLICT (user_id) DO UPDATE SET status_text = $2, updated_at = NOW() RETURNING status_text";

// ---- the public profile
inline constexpr std::string_view kProfileUser =
    "SELECT id, username, display_name, avatar_url, bio, created_at FROM users WHERE username = $1";
// One row always: the stored settings, or the defaults.
inline constexpr std::string_view kProfileSettings =
    "SELECT COALESCE(s.layout_style, 'wall') AS layout_style, COALESCE(s.vibe_mode, 'quick') AS vibe_mode, "
    "s.accent_color, s.accent_secondary, s.background_type, s.background_value, s.banner_url, "
    "COALESCE(s.card_opacity, 1.0)::real AS card_opacity, COALESCE(s.card_blur, 0) AS card_blur, "
    "COALESCE(s.custom_links, '[]'::jsonb) AS custom_links, COALESCE(s.featured_people, '{}') AS featured_people, "
    "COALESCE(s.show_vantles, true) AS show_vantles, COALESCE(s.show_people, true) AS show_people, s.status_text "
    "FROM (SELECT $1::uuid AS uid) AS t LEFT JOIN user_social_settings s ON s.user_id = t.uid";
// One row for each award, the latest first. There is no LIMIT, so the result can be long; the
// store streams it instead of collecting it.
inline constexpr std::string_view kProfileBadges =
    "SELECT b.id, b.name, b.description, b.icon, b.color, b.badge_type, b.vantle_id, ub.awarded_at "
    "FROM badges b JOIN user_badges ub ON ub.badge_id = b.id WHERE ub.user_id = $1 ORDER BY ub.awarded_at DESC";
// Goes from the membership rows to the vantles, so a user who belongs to none gets an empty
// result.
inline constexpr std::string_view kProfileVantles =
    "SELECT v.id, v.name, v.slug, v.icon_url FROM vantles v JOIN vantle_members m ON m.vantle_id = v.id "
    "WHERE m.user_id = $1 ORDER BY v.name";
// Ascending position, cut to the first 20 items, which also bounds the vector the store collects
// them in.
inline constexpr std::string_view kProfileShowcase =
    "SELECT id, item_type, post_id, media_url, link_url, link_title, link_description, link_image, position "
    "FROM showcase_items WHERE user_id = $1 ORDER BY position LIMIT 20";
// vantle_id IS NULL keeps out posts that belong to a vantle. A null media_urls is read as an empty
// array because the record's field is a plain vector with no way to hold a null. The limit of 10
// is applied after sorting, so pinned posts take up places first.
inline constexpr std::string_view kProfilePosts =
    "SELECT id, content, pinned, COALESCE(media_urls, '{}') AS media_urls, created_at FROM posts "
    "WHERE author_id = $1 AND vantle_id IS NULL ORDER BY pinned DESC, created_at DESC LIMIT 10";

}  // namespace davrel::social::sql
