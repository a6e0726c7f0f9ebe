#pragma once
// The gateway's statements. Each runs on its own, without a transaction.
#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

#include "common/result.hpp"
#include "common/uuid.hpp"
#include "pg/error.hpp"
#include "pg/pool.hpp"

namespace davrel::realtime::store {

template <class T>
using Query = boost::asio::awaitable<Result<T, pg::Error>>;

struct TextChannel {
  Uuid vantle_id;  // the vantle that owns the text vantle
  bool member = false;
  bool muted = false;  // mute not yet over
};
// None when no such text vantle exists.
Query<std::optional<TextChannel>> text_channel(pg::Pool db, Uuid text_vantle_id, Uuid user_id);

// A text message stored only when its author may post it: the text vantle
// exists, belongs to `expected_vantle_id`, and the author is a member who is
// not muted. The check and the INSERT are one statement, one round trip.
struct CheckedInsert {
  TextChannel channel;
  bool stored = false;  // false when a check failed (or the vantle differs)
};
// None when no such text vantle exists (nothing stored).
Query<std::optional<CheckedInsert>> insert_message_if_allowed(pg::Pool db, Uuid id, Uuid text_vantle_id,
                                                              Uuid author_id, Uuid expected_vantle_id,
                                                              const std::string& content);

struct StoredMessage {
  Uuid author_id, text_vantle_id, vantle_id;
};
Query<std::optional<StoredMessage>> message(pg::Pool db, Uuid message_id);

Query<bool> is_member(pg::Pool db, Uuid vantle_id, Uuid user_id);

// The room's user limit, when the voice vantle belongs to that vantle.
Query<std::optional<int>> voice_user_limit(pg::Pool db, Uuid voice_vantle_id, Uuid vantle_id);
// The vantle that owns a voice vantle.
Query<std::optional<Uuid>> voice_parent(pg::Pool db, Uuid voice_vantle_id);

Query<void> insert_message(pg::Pool db, Uuid id, Uuid text_vantle_id, Uuid author_id, const std::string& content);
// Only the author's own message; the row count is not looked at.
Query<void> update_message(pg::Pool db, Uuid message_id, Uuid author_id, const std::string& content);
Query<void> delete_message(pg::Pool db, Uuid message_id, Uuid author_id);

}  // namespace davrel::realtime::store
