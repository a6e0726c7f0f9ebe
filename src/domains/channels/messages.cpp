#include "domains/channels/messages.hpp"

#include <memory>

#include "domains/channels/sql.hpp"
#include "pg/typed.hpp"

namespace davrel::channels::messages {

namespace {

// A connection of its own whose statement takes the lock of one message.
// Unless the lock was let go, the connection is closed rather than given
// back to the pool (closing the session ends its locks): a pooled session
// still holding it would keep every later change of the message waiting.
class Locked {
 public:
  explicit Locked(pg::Connection conn) : conn_(std::move(conn)) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
  ~Locked() {
    if (held_) conn_.discard();
  }

  // For the statement that takes the lock: from here on the session may
  // hold it, also when the answer is lost.
  const pg::Connection& conn() {
    held_ = true;
    return conn_;
  }

  boost::asio::awaitable<void> unlock(MessageId message) {
    // Held or not (the statement failed before taking it), the session
    // holds no such lock once this is answered.
    if (auto r = co_await pg::scalar<bool>(conn_, sql::kUnlockMessage, message)) held_ = false;
  }

 private:
  pg::Connection conn_;
  bool held_ = false;
};

Query<std::unique_ptr<Locked>> connection(const pg::Pool& db) {
  auto conn = co_await db.acquire();
  if (!conn) co_return unexpected(std::move(conn).error());
  co_return std::make_unique<Locked>(std::move(*conn));
}

}  // namespace

Query<void> insert(pg::Pool db, MessageId id, TextVantleId text_vantle, UserId author, const std::string& content) {
  auto r = co_await db.execute(sql::kInsertMessage, id, text_vantle, author, content);
  if (!r) co_return unexpected(std::move(r).error());
  co_return Result<void, pg::Error>();
}

Query<std::optional<TextMessageResponse>> edit(pg::Pool db, MessageId message, TextVantleId text_vantle,
                                               UserId author, const std::string& content, AnnounceEdit announce) {
  auto held = co_await connection(db);
  if (!held) co_return unexpected(std::move(held).error());
  auto row = co_await pg::fetch_opt<TextMessageResponse>((*held)->conn(), sql::kEditMessage, content, message,
                                                         text_vantle, author);
  if (row && *row) co_await announce(**row);
  co_await (*held)->unlock(message);
  co_return row;
}

Query<bool> remove(pg::Pool db, MessageId message, TextVantleId text_vantle, AnnounceDelete announce) {
  auto held = co_await connection(db);
  if (!held) co_return unexpected(std::move(held).error());
  auto deleted = co_await (*held)->conn().execute(sql::kDeleteMessage, message, text_vantle);
  if (deleted && *deleted > 0) co_await announce();
  co_await (*held)->unlock(message);
  if (!deleted) co_return unexpected(std::move(deleted).error());
  co_return *deleted > 0;
}

}  // namespace davrel::channels::messages
