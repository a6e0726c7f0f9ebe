/*
 * Writes audit rows through one insert statement, offered in two forms. log_action hands the
 * database error back, while record wraps it and turns a failure into a log line.
 */
#include "domains/moderation/audit.hpp"

#include <boost/json/serialize.hpp>

#include "common/logging.hpp"
#include "pg/types.hpp"

namespace davrel::audit {

namespace {
// The placeholders are filled by position, so the column list and the arguments of db.execute in
// log_action must keep the same order.
constexpr std::string_view kInsertSql =
    "INSERT INTO audit_log (actor_id, action_type, target_type, target_id, vantle_id, metadata) "
    "VALUES ($1, $2, $3, $4, $5, $6)";
}  // namespace

boost::asio::awaitable<Result<void, pg::Error>> log_action(pg::Pool db, std::optional<UserId> actor_id,
                                                           std::string_view action_type, std::string_view target_type,
                                                           std::optional<Uuid> target_id,
                                                           std::optional<VantleId> vantle_id,
                                                           std::optional<boost::json::value> metadata) {
  std::optional<pg::Json> meta;
  // Metadata that is present gets serialized even if it is a JSON null, which is then stored as
  // that value and not as SQL NULL.
  if (metadata) meta = pg::Json{boost::json::serialize(*metadata)};
  auto done = co_await db.execute(kInsertSql, actor_id, action_type, target_type, target_id, vantle_id, meta);
  if (!done) co_return unexpected(std::move(done).error());
  co_return Result<void, pg::Error>{};
}

boost::asio::awaitable<void> record(pg::Pool db, std::optional<UserId> actor_id, std::string_view action_type,
                                    std::string_view target_type, std::optional<Uuid> target_id,
                                    std::optional<VantleId> vantle_id, std::optional<boost::json::value> metadata) {
  // action_type is used again after this await, so the text behind the view must outlive the
  // coroutine; the constants in audit::action do.
  auto done = co_await log_action(db, actor_id, action_type, target_type, target_id, vantle_id, std::move(metadata));
  if (!done) {
    static const auto log = logging::get("davrel_server::audit");
    log->error("Audit write failed: {}", std::string(action_type) + ": " + done.error().message);
  }
}

}  // namespace davrel::audit
