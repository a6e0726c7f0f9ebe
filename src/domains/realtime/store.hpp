#pragma once
// The gateway's checks against the database. Each runs on its own, without
// a transaction; membership is checked through domains/access, the writes
// of messages are the channels domain's (domains/channels/messages.hpp).
#include <boost/asio/awaitable.hpp>
#include <boost/describe.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "domains/ids.hpp"
#include "pg/error.hpp"
#include "pg/pool.hpp"

namespace davrel::realtime::store {

template <class T>
using Query = boost::asio::awaitable<Result<T, pg::Error>>;

struct TextChannel {
  VantleId vantle_id;  // the vantle that owns the text vantle
  bool member = false;
  bool muted = false;  // mute not yet over
};
BOOST_DESCRIBE_STRUCT(TextChannel, (), (vantle_id, member, muted))
// None when no such text vantle exists.
Query<std::optional<TextChannel>> text_channel(pg::Pool db, TextVantleId text_vantle, UserId user);

// A text message stored only when its author may post it: the text vantle
// exists, belongs to `expected_vantle`, and the author is a member who is
// not muted. The check and the INSERT are one statement, one round trip.
struct CheckedInsert : TextChannel {
  bool stored = false;  // false when a check failed (or the vantle differs)
};
BOOST_DESCRIBE_STRUCT(CheckedInsert, (TextChannel), (stored))
// None when no such text vantle exists (nothing stored).
Query<std::optional<CheckedInsert>> insert_message_if_allowed(pg::Pool db, MessageId id, TextVantleId text_vantle,
                                                              UserId author, VantleId expected_vantle,
                                                              const std::string& content);

struct StoredMessage {
  UserId author_id;
  TextVantleId text_vantle_id;
  VantleId vantle_id;
};
BOOST_DESCRIBE_STRUCT(StoredMessage, (), (author_id, text_vantle_id, vantle_id))
Query<std::optional<StoredMessage>> message(pg::Pool db, MessageId message);

// The room's user limit, when the voice vantle belongs to that vantle.
Query<std::optional<std::int32_t>> voice_user_limit(pg::Pool db, VoiceVantleId voice_vantle, VantleId vantle);
// The vantle that owns a voice vantle.
Query<std::optional<VantleId>> voice_parent(pg::Pool db, VoiceVantleId voice_vantle);

}  // namespace davrel::realtime::store
