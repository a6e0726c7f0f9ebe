#pragma once
// The gateway's statements. Columns are named after the fields of the
// records they decode into (store.hpp); the writes of stored chat messages
// are the channels domain's (domains/channels/messages.hpp).
#include <string_view>

namespace davrel::realtime::sql {

// ---- the gateway's checks

// A text vantle's vantle, and whether the user ($2) is a member of it and
// muted there (a mute not yet over).
inline constexpr std::string_view kTextChannel =
    "SELECT ts.vantle_id, "
    "EXISTS(SELECT 1 FROM vantle_members sm WHERE sm.vantle_id = ts.vantle_id AND sm.user_id = $2) AS member, "
    "EXISTS(SELECT 1 FROM vantle_members sm WHERE sm.vantle_id = ts.vantle_id AND sm.user_id = $2 "
    "AND sm.muted_until IS NOT NULL AND sm.muted_until > NOW()) AS muted "
    "FROM text_vantles ts WHERE ts.id = $1";

// The checks of kTextChannel for the author ($3) and the INSERT, which
// happens only when they pass and the text vantle ($2) belongs to the
// vantle $5.
inline constexpr std::string_view kInsertMessageIfAllowed =
    "WITH ch AS ("
    "SELECT ts.vantle_id, sm.user_id IS NOT NULL AS member, COALESCE(sm.muted_until > NOW(), false) AS muted "
    "FROM text_vantles ts "
    "LEFT JOIN vantle_members sm ON sm.vantle_id = ts.vantle_id AND sm.user_id = $3 "
    "WHERE ts.id = $2), "
    "ins AS ("
    "INSERT INTO messages (id, text_vantle_id, author_id, content) "
    "SELECT $1, $2, $3, $4::text FROM ch WHERE ch.member AND NOT ch.muted AND ch.vantle_id = $5 "
    "RETURNING 1) "
    "SELECT ch.vantle_id, ch.member, ch.muted, EXISTS(SELECT 1 FROM ins) AS stored FROM ch";

// `messages` has no key of its own: the first row answers.
inline constexpr std::string_view kMessage =
    "SELECT m.author_id, m.text_vantle_id, ts.vantle_id FROM messages m "
    "JOIN text_vantles ts ON ts.id = m.text_vantle_id WHERE m.id = $1 LIMIT 1";

inline constexpr std::string_view kVoiceUserLimit =
    "SELECT user_limit FROM voice_vantles WHERE id = $1 AND vantle_id = $2";
inline constexpr std::string_view kVoiceParent = "SELECT vantle_id FROM voice_vantles WHERE id = $1";

}  // namespace davrel::realtime::sql
