#include "domains/channels/messages.hpp"

#include <memory>

#include "domains/channels/sql.hpp"
#include "pg/typed.hpp"

namespace davrel::channels::messages {

namespace {

// A connection of its own that holds the lock of one message. Unless the
// lock was let go, the connection is closed rather than given back to the
// pool (closing the session ends its locks): a pooled session still holding
// it would keep every later change of the message waiting.
class Locked {
 public:
  explicit Locked(pg::Connection conn) : conn_(std::move(conn)) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
  ~Locked() {
    if (held_) conn_.discard();
  }

  const pg::Connection& conn() const { return conn_; }

  // Waits for the lock, as long as the statement bounds allow.
  Query<void> lock(MessageId message) {
    // From here on the session may hold it, also when the answer is lost.
    held_ = true;
    auto r = co_await conn_.query(sql::kLockMessage, message);
    if (!r) co_return unexpected(std::move(r).error());
    co_return Result<void, pg::Error>();
  }

  boost::asio::awaitable<void> unlock(MessageId message) {
    auto r = co_await pg::scalar<bool>(conn_, sql::kUnlockMessage, message);
    if (r && *r) held_ = false;
  }

 private:
  pg::Connection conn_;
  bool held_ = false;
};

Query<std::unique_ptr<Locked>> lock(const pg::Pool& db, MessageId message) {
  auto conn = co_await db.acquire();
  if (!conn) co_return unexpected(std::move(conn).error());
  auto held = std::make_unique<Locked>(std::move(*conn));
  if (auto r = co_await held->lock(message); !r) co_return unexpected(std::move(r).error());
  co_return held;
}

}  // namespace

Query<void> insert(pg::Pool db, MessageId id, TextVantleId text_vantle, UserId author, const std::string& content) {
  auto r = co_await db.execute(sql::kInsertMessage, id, text_vantle, author, content);
  if (!r) co_return unexpected(std::move(r).error());
  co_return Result<void, pg::Error>();
}

Query<std::optional<TextMessageResponse>> edit(pg::Pool db, MessageId message, TextVantleId text_vantle,
                                               UserId author, const std::string& content, AnnounceEdit announce) {
  auto held = co_await lock(db, message);
  if (!held) co_return unexpected(std::move(held).error());
  auto row = co_await pg::fetch_opt<TextMessageResponse>((*held)->conn(), sql::kEditMessage, content, message,
                                                         text_vantle, author);
  if (row && *row) co_await announce(**row);
  co_await (*held)->unlock(message);
  co_return row;
}

Query<bool> remove(pg::Pool db, MessageId message, TextVantleId text_vantle, AnnounceDelete announce) {
  auto held = co_await lock(db, message);
  if (!held) co_return unexpected(std::move(held).error());
  auto deleted = co_await (*held)->conn().execute(sql::kDeleteMessage, message, text_vantle);
  if (deleted && *deleted > 0) co_await announce();
  co_await (*held)->unlock(message);
  if (!deleted) co_return unexpected(std::move(deleted).error());
  co_return *deleted > 0;
}

}  // namespace davrel::channels::messages
