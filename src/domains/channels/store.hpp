#pragma once
// Typed data access of the text and voice vantle routes; one statement each,
// no transaction.
#include <boost/asio/awaitable.hpp>
#include <boost/describe.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "domains/channels/records.hpp"
#include "domains/ids.hpp"
#include "pg/error.hpp"
#include "pg/pool.hpp"
#include "pg/stream.hpp"

namespace davrel::channels::store {

template <class T>
using Query = boost::asio::awaitable<Result<T, pg::Error>>;

Query<pg::TypedStream<TextVantleResponse>> list_text_vantles(pg::Pool db, VantleId vantle);
Query<TextVantleId> insert_text_vantle(pg::Pool db, VantleId vantle, const CreateTextVantleRequest& req,
                                       std::int32_t position);

struct HistoryAccess {
  VantleId vantle_id;
  bool member = false;
  bool channel_found = false;
};
BOOST_DESCRIBE_STRUCT(HistoryAccess, (), (vantle_id, member, channel_found))
// None when no vantle has the slug.
Query<std::optional<HistoryAccess>> history_access(pg::Pool db, const std::string& slug, UserId caller,
                                                   TextVantleId channel);

// The newest `limit` messages (older than `before` when given), oldest
// first. A page is at most 100 messages of at most 10,000 bytes, so it is
// read whole, in one statement the pool may pipeline with others.
Query<std::vector<TextMessageResponse>> message_page(pg::Pool db, TextVantleId channel,
                                                     const std::optional<MessageId>& before, std::int64_t limit);
// The author of a message of this text vantle; none when there is none.
// Edits and deletions are in the message store (messages.hpp).
Query<std::optional<UserId>> message_author(pg::Pool db, MessageId message, TextVantleId channel);

Query<pg::TypedStream<VoiceVantleResponse>> list_voice_vantles(pg::Pool db, VantleId vantle);
Query<VoiceVantleId> insert_voice_vantle(pg::Pool db, VantleId vantle, const CreateVoiceVantleRequest& req,
                                         std::int32_t user_limit, std::int32_t position);

}  // namespace davrel::channels::store
