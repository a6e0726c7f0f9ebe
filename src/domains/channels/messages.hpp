#pragma once
// The writes of stored chat messages, shared by the realtime gateway and the
// message routes: one statement each, no transaction. The callers have
// checked who may write; the statements name the message's own text vantle.
//
// Edits and deletions announce themselves, and their events must leave in
// the order the changes committed, whichever server made them. So each runs
// under a per-message lock in PostgreSQL, which every server shares: the
// statement commits, its event is handed over (`announce`, awaited with
// the lock held), and only then may the next change of that message start.
// Only a statement that changed a row announces.
#include <boost/asio/awaitable.hpp>
#include <boost/describe.hpp>

#include <cstdint>
#include <functional>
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

// Hands a committed change's event to NATS; should not return before the
// NATS server has taken it (publish_confirmed), or a later change of the
// message, from another server, could overtake it.
using AnnounceEdit = std::function<boost::asio::awaitable<void>(const TextMessageResponse&)>;
using AnnounceDelete = std::function<boost::asio::awaitable<void>()>;

// The author's own message only; the changed row, none when it was gone
// (nothing announced then).
Query<std::optional<TextMessageResponse>> edit(pg::Pool db, MessageId message, TextVantleId text_vantle,
                                               UserId author, const std::string& content, AnnounceEdit announce);
// True when this call deleted the message (and announced it); false when it
// was gone already, or went while this call waited for it.
Query<bool> remove(pg::Pool db, MessageId message, TextVantleId text_vantle, AnnounceDelete announce);

}  // namespace messages

}  // namespace davrel::channels
