#pragma once
// The writes of stored chat messages, shared by the realtime gateway and the
// message routes: one statement each, no transaction. The callers have
// checked who may write; the statements name the message's own text vantle.
//
// Edits and deletions are announced by their callers, and the events of one
// message must reach members in the order its changes committed, whichever
// server made them. Publishing in that order would mean holding the next
// change back until the last one's event is out, a NATS round trip with a
// database lock held. Instead each change reads the message's version as it
// leaves it (the creation is version 1, each edit one more, the deletion one
// past the last): the row lock of the change's own statement makes the
// versions follow the commit order, the event carries its version, and the
// receiving side hands out the events of a message in version order
// (realtime/state/sequencer.hpp). Nothing waits on NATS here, and no
// database connection is held beyond the statement.
#include <boost/asio/awaitable.hpp>
#include <boost/describe.hpp>

#include <chrono>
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

// A change's place in its message's history.
struct Change {
  std::int64_t version = 0;
  std::chrono::milliseconds after_previous{};  // since the change before it
};

struct Edited {
  TextMessageResponse message;
  Change change;
};

// The author's own message only; the changed row, none when it was gone
// (nothing to announce then).
Query<std::optional<Edited>> edit(pg::Pool db, MessageId message, TextVantleId text_vantle, UserId author,
                                  const std::string& content);
// The deletion's change when this call deleted the message; none when it
// was gone already, or went while this call waited for it.
Query<std::optional<Change>> remove(pg::Pool db, MessageId message, TextVantleId text_vantle);

}  // namespace messages

}  // namespace davrel::channels
