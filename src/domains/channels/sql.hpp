#pragma once
// The statements of the text and voice vantle routes. Values are always
// bound; the UPDATE statements are built by the channel-management core.
#include <string_view>

namespace davrel::channels::sql {

// ---- text vantles

inline constexpr std::string_view kListTextVantles =
    "SELECT ts.id, ts.vantle_id, ts.section_id, ts.name, ts.topic, ts.position, "
    "COALESCE((SELECT COUNT(*) FROM messages m WHERE m.text_vantle_id = ts.id), 0) AS message_count "
    "FROM text_vantles ts WHERE ts.vantle_id = $1 ORDER BY ts.position";

inline constexpr std::string_view kInsertTextVantle =
    "INSERT INTO text_vantles (vantle_id, section_id, name, topic, position) VALUES ($1, $2, $3, $4, $5) "
    "RETURNING id";

// ---- messages

// What the history checks, in one statement: the slug's vantle, whether the
// caller ($2) is a member, whether the text vantle ($3) is one of its own.
inline constexpr std::string_view kHistoryAccess =
    "SELECT v.id AS vantle_id, "
    "EXISTS(SELECT 1 FROM vantle_members vm WHERE vm.vantle_id = v.id AND vm.user_id = $2) AS member, "
    "EXISTS(SELECT 1 FROM text_vantles tv WHERE tv.id = $3 AND tv.vantle_id = v.id) AS channel_found "
    "FROM vantles v WHERE v.slug = $1";

// A page, newest first: the text vantle's messages, then the page size.
inline constexpr std::string_view kMessagePage =
    "SELECT m.id, m.text_vantle_id, m.author_id, u.username AS author_username, m.content, m.created_at, "
    "m.edited_at FROM messages m JOIN users u ON m.author_id = u.id "
    "WHERE m.text_vantle_id = $1 ORDER BY m.created_at DESC LIMIT $2";

// A page older than the cursor message ($2), which is looked up by id in
// every text vantle; an unknown cursor matches nothing.
inline constexpr std::string_view kMessagePageBefore =
    "SELECT m.id, m.text_vantle_id, m.author_id, u.username AS author_username, m.content, m.created_at, "
    "m.edited_at FROM messages m JOIN users u ON m.author_id = u.id "
    "WHERE m.text_vantle_id = $1 AND m.created_at < (SELECT created_at FROM messages WHERE id = $2) "
    "ORDER BY m.created_at DESC LIMIT $3";

inline constexpr std::string_view kMessageAuthor =
    "SELECT author_id FROM messages WHERE id = $1 AND text_vantle_id = $2";

// ---- voice vantles

inline constexpr std::string_view kListVoiceVantles =
    "SELECT id, vantle_id, section_id, name, user_limit, position FROM voice_vantles WHERE vantle_id = $1 "
    "ORDER BY position";

inline constexpr std::string_view kInsertVoiceVantle =
    "INSERT INTO voice_vantles (vantle_id, section_id, name, user_limit, position) VALUES ($1, $2, $3, $4, $5) "
    "RETURNING id";

// ---- the writes of stored messages (the gateway and the message routes)

inline constexpr std::string_view kInsertMessage =
    "INSERT INTO messages (id, text_vantle_id, author_id, content) VALUES ($1, $2, $3, $4)";

// Edits and deletions are one statement each, and take no lock beyond the
// row's own for that statement: two changes of one message wait for each
// other on the row, and the later one (READ COMMITTED) applies to what the
// earlier one left. Each reads the message's version as it leaves it, which
// is what orders their events (messages.hpp): the edit counts it up, the
// deletion is one past the last. Each also says how long after the previous
// change of the message it was made, in milliseconds.
#define DAVREL_MS_SINCE(column) \
  "GREATEST(0, floor(extract(epoch FROM clock_timestamp() - " column ") * 1000))::bigint"

// The author's ($4) edit and the changed row in one statement; no row when
// the message is gone. The previous change's time is read from the row as
// the edit finds it: the sub-select locks it (waiting behind a change under
// way) and so reads the version that the UPDATE then changes.
inline constexpr std::string_view kEditMessage =
    "WITH prev AS (SELECT id, created_at, COALESCE(edited_at, created_at) AS changed_at FROM messages "
    "WHERE id = $2 AND text_vantle_id = $3 AND author_id = $4 FOR UPDATE) "
    "UPDATE messages m SET content = $1, edited_at = NOW(), version = m.version + 1 FROM prev, users u "
    "WHERE m.id = prev.id AND m.created_at = prev.created_at AND u.id = m.author_id "
    "RETURNING m.id, m.text_vantle_id, m.author_id, u.username AS author_username, m.content, m.created_at, "
    "m.edited_at, m.version, " DAVREL_MS_SINCE("prev.changed_at") " AS after_previous_ms";

// The deletion's place in the message's history; no row when it was gone.
inline constexpr std::string_view kDeleteMessage =
    "DELETE FROM messages WHERE id = $1 AND text_vantle_id = $2 "
    "RETURNING version + 1 AS version, " DAVREL_MS_SINCE("COALESCE(edited_at, created_at)") " AS after_previous_ms";

#undef DAVREL_MS_SINCE

}  // namespace davrel::channels::sql
