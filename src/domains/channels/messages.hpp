#pragma once
// The writes of stored chat messages, shared by the realtime gateway and the
// message routes: one statement each, no transaction. The callers have
// checked who may write; the statements name the message's own text vantle.
#include <boost/asio/awaitable.hpp>
#include <boost/describe.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "common/time.hpp"
#include "domains/ids.hpp"
#include "pg/error.hpp"
#include "pg/pool.hpp"

namespace davrel::channels {

// A stored message with its author's name, as the message routes answer it.
struct TextMessageResponse {
  MessageId id;
  TextVantleId text_vantle_id;
  UserId author_id;
  std::string author_username;
  std::string content;
  Timestamp created_at;
  std::optional<Timestamp> edited_at;
};
BOOST_DESCRIBE_STRUCT(TextMessageResponse, (),
                      (id, text_vantle_id, author_id, author_username, content, created_at, edited_at))

namespace messages {

template <class T>
using Query = boost::asio::awaitable<Result<T, pg::Error>>;

Query<void> insert(pg::Pool db, MessageId id, TextVantleId text_vantle, UserId author, const std::string& content);
// The author's own message only; the changed row, none when it was gone.
Query<std::optional<TextMessageResponse>> edit(pg::Pool db, MessageId message, TextVantleId text_vantle,
                                               UserId author, const std::string& content);
// Rows deleted.
Query<std::uint64_t> remove(pg::Pool db, MessageId message, TextVantleId text_vantle);

}  // namespace messages

}  // namespace davrel::channels
