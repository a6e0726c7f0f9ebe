/*
 * Runs the gateway's look-ups and its guarded insert, each as one statement from sql.hpp on the
 * given pool. A database error comes back in the Result, apart from a missing row, which is an
 * empty optional inside a successful one.
 */
#include "domains/realtime/store.hpp"

#include "domains/realtime/sql.hpp"
#include "pg/typed.hpp"

namespace davrel::realtime::store {

Query<std::optional<TextChannel>> text_channel(pg::Pool db, TextVantleId text_vantle, UserId user) {
  co_return co_await pg::fetch_opt<TextChannel>(db, sql::kTextChannel, text_vantle, user);
}

// The coroutine holds content by reference, so the string must live until the await ends. The
// values are bound by position: expected_vantle goes last, after content, unlike in the parameter
// list.
Query<std::optional<CheckedInsert>> insert_message_if_allowed(pg::Pool db, MessageId id, TextVantleId text_vantle,
                                                              UserId author, VantleId expected_vantle,
                                                              const std::string& content) {
  co_return co_await pg::fetch_opt<CheckedInsert>(db, sql::kInsertMessageIfAllowed, id, text_vantle, author, content,
                                                  expected_vantle);
}

Query<std::optional<StoredMessage>> message(pg::Pool db, MessageId message) {
  co_return co_await pg::fetch_opt<StoredMessage>(db, sql::kMessage, message);
}

Query<std::optional<std::int32_t>> voice_user_limit(pg::Pool db, VoiceVantleId voice_vantle, VantleId vantle) {
  co_return co_await pg::scalar_opt<std::int32_t>(db, sql::kVoiceUserLimit, voice_vantle, vantle);
}

Query<std::optional<VantleId>> voice_parent(pg::Pool db, VoiceVantleId voice_vantle) {
  co_return co_await pg::scalar_opt<VantleId>(db, sql::kVoiceParent, voice_vantle);
}

}  // namespace davrel::realtime::store
