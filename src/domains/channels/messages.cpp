#include "domains/channels/messages.hpp"

#include "domains/channels/sql.hpp"
#include "pg/typed.hpp"

namespace davrel::channels::messages {

Query<void> insert(pg::Pool db, MessageId id, TextVantleId text_vantle, UserId author, const std::string& content) {
  auto r = co_await db.execute(sql::kInsertMessage, id, text_vantle, author, content);
  if (!r) co_return unexpected(std::move(r).error());
  co_return Result<void, pg::Error>();
}

Query<std::optional<TextMessageResponse>> edit(pg::Pool db, MessageId message, TextVantleId text_vantle,
                                               UserId author, const std::string& content) {
  co_return co_await pg::fetch_opt<TextMessageResponse>(db, sql::kEditMessage, content, message, text_vantle, author);
}

Query<std::uint64_t> remove(pg::Pool db, MessageId message, TextVantleId text_vantle) {
  co_return co_await db.execute(sql::kDeleteMessage, message, text_vantle);
}

}  // namespace davrel::channels::messages
