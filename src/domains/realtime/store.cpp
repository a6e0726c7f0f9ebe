#include "domains/realtime/store.hpp"

namespace davrel::realtime::store {

namespace {

constexpr std::string_view kTextChannelSql =
    "SELECT ts.vantle_id, "
    "EXISTS(SELECT 1 FROM vantle_members sm WHERE sm.vantle_id = ts.vantle_id AND sm.user_id = $2), "
    "EXISTS(SELECT 1 FROM vantle_members sm WHERE sm.vantle_id = ts.vantle_id AND sm.user_id = $2 "
    "AND sm.muted_until IS NOT NULL AND sm.muted_until > NOW()) "
    "FROM text_vantles ts WHERE ts.id = $1";
constexpr std::string_view kInsertIfAllowedSql =
    "WITH ch AS ("
    "SELECT ts.vantle_id, sm.user_id IS NOT NULL AS member, COALESCE(sm.muted_until > NOW(), false) AS muted "
    "FROM text_vantles ts "
    "LEFT JOIN vantle_members sm ON sm.vantle_id = ts.vantle_id AND sm.user_id = $3 "
    "WHERE ts.id = $2), "
    "ins AS ("
    "INSERT INTO messages (id, text_vantle_id, author_id, content) "
    "SELECT $1, $2, $3, $4::text FROM ch WHERE ch.member AND NOT ch.muted AND ch.vantle_id = $5 "
    "RETURNING 1) "
    "SELECT ch.vantle_id, ch.member, ch.muted, EXISTS(SELECT 1 FROM ins) FROM ch";
constexpr std::string_view kMessageSql =
    "SELECT m.author_id, m.text_vantle_id, ts.vantle_id FROM messages m "
    "JOIN text_vantles ts ON ts.id = m.text_vantle_id WHERE m.id = $1";
constexpr std::string_view kIsMemberSql =
    "SELECT EXISTS(SELECT 1 FROM vantle_members WHERE vantle_id = $1 AND user_id = $2)";
constexpr std::string_view kVoiceLimitSql = "SELECT user_limit FROM voice_vantles WHERE id = $1 AND vantle_id = $2";
constexpr std::string_view kVoiceParentSql = "SELECT vantle_id FROM voice_vantles WHERE id = $1";
constexpr std::string_view kInsertSql =
    "INSERT INTO messages (id, text_vantle_id, author_id, content) VALUES ($1, $2, $3, $4)";
constexpr std::string_view kUpdateSql = "UPDATE messages SET content = $1, edited_at = NOW() WHERE id = $2 AND author_id = $3";
constexpr std::string_view kDeleteSql = "DELETE FROM messages WHERE id = $1 AND author_id = $2";

}  // namespace

Query<std::optional<TextChannel>> text_channel(pg::Pool db, Uuid text_vantle_id, Uuid user_id) {
  auto row = co_await db.query_opt(kTextChannelSql, text_vantle_id, user_id);
  if (!row) co_return unexpected(std::move(row).error());
  if (!*row) co_return std::optional<TextChannel>();
  auto v = (*row)->as<Uuid, bool, bool>();
  if (!v) co_return unexpected(std::move(v).error());
  auto [vantle, member, muted] = *v;
  co_return std::optional<TextChannel>(TextChannel{vantle, member, muted});
}

Query<std::optional<CheckedInsert>> insert_message_if_allowed(pg::Pool db, Uuid id, Uuid text_vantle_id,
                                                              Uuid author_id, Uuid expected_vantle_id,
                                                              const std::string& content) {
  auto row = co_await db.query_opt(kInsertIfAllowedSql, id, text_vantle_id, author_id, content, expected_vantle_id);
  if (!row) co_return unexpected(std::move(row).error());
  if (!*row) co_return std::optional<CheckedInsert>();
  auto v = (*row)->as<Uuid, bool, bool, bool>();
  if (!v) co_return unexpected(std::move(v).error());
  auto [vantle, member, muted, stored] = *v;
  co_return std::optional<CheckedInsert>(CheckedInsert{TextChannel{vantle, member, muted}, stored});
}

Query<std::optional<StoredMessage>> message(pg::Pool db, Uuid message_id) {
  auto rows = co_await db.query(kMessageSql, message_id);
  if (!rows) co_return unexpected(std::move(rows).error());
  // `messages` has no key of its own; the first row answers.
  if (rows->empty()) co_return std::optional<StoredMessage>();
  auto v = (*rows)[0].as<Uuid, Uuid, Uuid>();
  if (!v) co_return unexpected(std::move(v).error());
  auto [author, text_vantle, vantle] = *v;
  co_return std::optional<StoredMessage>(StoredMessage{author, text_vantle, vantle});
}

Query<bool> is_member(pg::Pool db, Uuid vantle_id, Uuid user_id) {
  auto row = co_await db.query_one(kIsMemberSql, vantle_id, user_id);
  if (!row) co_return unexpected(std::move(row).error());
  co_return row->get<bool>(0);
}

Query<std::optional<int>> voice_user_limit(pg::Pool db, Uuid voice_vantle_id, Uuid vantle_id) {
  auto row = co_await db.query_opt(kVoiceLimitSql, voice_vantle_id, vantle_id);
  if (!row) co_return unexpected(std::move(row).error());
  if (!*row) co_return std::optional<int>();
  auto v = (*row)->get<std::int32_t>(0);
  if (!v) co_return unexpected(std::move(v).error());
  co_return std::optional<int>(*v);
}

Query<std::optional<Uuid>> voice_parent(pg::Pool db, Uuid voice_vantle_id) {
  auto row = co_await db.query_opt(kVoiceParentSql, voice_vantle_id);
  if (!row) co_return unexpected(std::move(row).error());
  if (!*row) co_return std::optional<Uuid>();
  auto v = (*row)->get<Uuid>(0);
  if (!v) co_return unexpected(std::move(v).error());
  co_return std::optional<Uuid>(*v);
}

Query<void> insert_message(pg::Pool db, Uuid id, Uuid text_vantle_id, Uuid author_id, const std::string& content) {
  auto r = co_await db.execute(kInsertSql, id, text_vantle_id, author_id, content);
  if (!r) co_return unexpected(std::move(r).error());
  co_return Result<void, pg::Error>();
}

Query<void> update_message(pg::Pool db, Uuid message_id, Uuid author_id, const std::string& content) {
  auto r = co_await db.execute(kUpdateSql, content, message_id, author_id);
  if (!r) co_return unexpected(std::move(r).error());
  co_return Result<void, pg::Error>();
}

Query<void> delete_message(pg::Pool db, Uuid message_id, Uuid author_id) {
  auto r = co_await db.execute(kDeleteSql, message_id, author_id);
  if (!r) co_return unexpected(std::move(r).error());
  co_return Result<void, pg::Error>();
}

}  // namespace davrel::realtime::store
