/*
 * Runs the statements of sql.hpp against the pool, one per function, and decodes their rows into
 * the types of records.hpp and store.hpp; an error goes back to the caller in the Result.
 */
#include "domains/channels/store.hpp"

#include <algorithm>

#include "domains/channels/sql.hpp"
#include "pg/typed.hpp"

namespace davrel::channels::store {

Query<pg::TypedStream<TextVantleResponse>> list_text_vantles(pg::Pool db, VantleId vantle) {
  co_return co_await pg::stream_all<TextVantleResponse>(db, sql::kListTextVantles, vantle);
}

Query<TextVantleId> insert_text_vantle(pg::Pool db, VantleId vantle, const CreateTextVantleRequest& req,
                                       std::int32_t position) {
  co_return co_await pg::scalar<TextVantleId>(db, sql::kInsertTextVantle, vantle, req.section_id, req.name, req.topic,
                                              position);
}

Query<std::optional<HistoryAccess>> history_access(pg::Pool db, const std::string& slug, UserId caller,
                                                   TextVantleId channel) {
  // The slug alone decides whether a row comes back; membership and the text vantle arrive as
  // flags in it, so get_messages can tell its three refusals apart.
  co_return co_await pg::fetch_opt<HistoryAccess>(db, sql::kHistoryAccess, slug, caller, channel);
}

Query<std::vector<TextMessageResponse>> message_page(pg::Pool db, TextVantleId channel,
                                                     const std::optional<MessageId>& before, std::int64_t limit) {
  // With messages 1 to 5 by age and a limit of 2, the first page is read as 5, 4 and returned as
  // 4, 5; with 4 as `before`, the next is read as 3, 2 and returned as 2, 3.
  auto rows = before ? co_await pg::fetch_all<TextMessageResponse>(db, sql::kMessagePageBefore, channel, *before, limit)
                     : co_await pg::fetch_all<TextMessageResponse>(db, sql::kMessagePage, channel, limit);
  // Read newest first, the index's order; a page of at most 100 is turned
  // round here more cheaply than by a second sort in the statement.
  if (rows) std::reverse(rows->begin(), rows->end());
  co_return rows;
}

Query<std::optional<UserId>> message_author(pg::Pool db, MessageId message, TextVantleId channel) {
  // Both ids must match, so a message of another text vantle gives none, which author_of answers
  // as not found.
  co_return co_await pg::scalar_opt<UserId>(db, sql::kMessageAuthor, message, channel);
}

Query<pg::TypedStream<VoiceVantleResponse>> list_voice_vantles(pg::Pool db, VantleId vantle) {
  co_return co_await pg::stream_all<VoiceVantleResponse>(db, sql::kListVoiceVantles, vantle);
}

Query<VoiceVantleId> insert_voice_vantle(pg::Pool db, VantleId vantle, const CreateVoiceVantleRequest& req,
                                         std::int32_t user_limit, std::int32_t position) {
  co_return co_await pg::scalar<VoiceVantleId>(db, sql::kInsertVoiceVantle, vantle, req.section_id, req.name,
                                               user_limit, position);
}

}  // namespace davrel::channels::store
