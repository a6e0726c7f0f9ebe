/*
 * Runs the insert, edit and delete of stored chat messages, each as one statement. Database
 * failures come back as pg::Error, while a message that is not there is a success holding none.
 * Edit and remove also hand back the Change their callers need to announce events in order.
 */
#include "domains/channels/messages.hpp"

#include "domains/channels/sql.hpp"
#include "pg/typed.hpp"

namespace davrel::channels::messages {

namespace {

// The edited row as the edit statement answers it.
struct EditedRow : TextMessageResponse {
  std::int64_t version = 0;
  std::int64_t after_previous_ms = 0;
};
// Naming the base makes its fields part of the description, so one row fills the message and its
// version together.
BOOST_DESCRIBE_STRUCT(EditedRow, (TextMessageResponse), (version, after_previous_ms))

struct ChangeRow {
  std::int64_t version = 0;
  std::int64_t after_previous_ms = 0;
};
BOOST_DESCRIBE_STRUCT(ChangeRow, (), (version, after_previous_ms))

Change change_of(std::int64_t version, std::int64_t after_previous_ms) {
  // The statement gives a bare integer; 1500 becomes 1.5 seconds here.
  return Change{version, std::chrono::milliseconds(after_previous_ms)};
}

}  // namespace

Query<void> insert(pg::Pool db, MessageId id, TextVantleId text_vantle, UserId author, const std::string& content) {
  auto r = co_await db.execute(sql::kInsertMessage, id, text_vantle, author, content);
  // Only failure matters to the caller, so the affected count is dropped.
  if (!r) co_return unexpected(std::move(r).error());
  co_return Result<void, pg::Error>();
}

Query<std::optional<Edited>> edit(pg::Pool db, MessageId message, TextVantleId text_vantle, UserId author,
                                  const std::string& content) {
  // The content is bound first, before the ids; this order must match the placeholders of
  // kEditMessage.
  auto row = co_await pg::fetch_opt<EditedRow>(db, sql::kEditMessage, content, message, text_vantle, author);
  if (!row) co_return unexpected(std::move(row).error());
  if (!*row) co_return std::optional<Edited>();
  auto& r = **row;
  const Change change = change_of(r.version, r.after_previous_ms);
  // Moves only the message part out of the row; the version and interval are already copied into
  // change.
  co_return Edited{static_cast<TextMessageResponse&&>(std::move(r)), change};
}

Query<std::optional<Change>> remove(pg::Pool db, MessageId message, TextVantleId text_vantle) {
  // Unlike edit, no author is bound, so whether the caller may delete someone else's message must
  // be settled before this call.
  auto row = co_await pg::fetch_opt<ChangeRow>(db, sql::kDeleteMessage, message, text_vantle);
  if (!row) co_return unexpected(std::move(row).error());
  if (!*row) co_return std::optional<Change>();
  co_return change_of((*row)->version, (*row)->after_previous_ms);
}

}  // namespace davrel::channels::messages
