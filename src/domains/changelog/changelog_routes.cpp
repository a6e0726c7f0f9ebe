/*
 * Serves the changelog list to the public and to administrators through one handler, and lets
 * administrators create, change and delete entries. The writing handlers check the body first,
 * then run single statements on the pool without a transaction, and turn a missing entry into a
 * 404. Which callers get through is decided by the route group each handler is mounted on in
 * register_routes.
 */
#include "domains/changelog/changelog_routes.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <utility>
#include <vector>

#include "app/groups.hpp"
#include "domains/accounts/caller.hpp"
#include "domains/changelog/records.hpp"
#include "domains/changelog/rules.hpp"
#include "domains/changelog/sql.hpp"
#include "domains/moderation/audit.hpp"
#include "error/app_error.hpp"
#include "pg/pool.hpp"
#include "pg/stream.hpp"
#include "pg/set_list.hpp"
#include "pg/typed.hpp"
#include "web/extract.hpp"
#include "web/reply.hpp"
#include "web/streamed.hpp"

namespace davrel::changelog {

using MessageResponse = web::MessageResponse;
using boost::asio::awaitable;

namespace {
constexpr std::string_view kNotFound = "Changelog entry not found";
}

namespace {

// GET /api/v1/changelog (public) and GET /api/v1/admin/changelog
awaitable<AppResult<web::Streamed<ChangelogEntry>>> list_changelog(pg::Pool db) {
  // No caller is taken, so both mounts give the same rows: scheduled entries are left out for
  // administrators too. An error here ends the request before a streamed reply has begun.
  DAVREL_CO_TRY_BIND(rows, co_await pg::stream_all<ChangelogEntry>(db, sql::kListPublished));
  co_return co_await web::stream_list(std::move(*rows));
}

// POST /api/v1/admin/changelog
awaitable<AppResult<web::Created<ChangelogEntry>>> admin_create_changelog(auth::AuthUser caller, pg::Pool db,
                                                                          web::Json<CreateChangelogRequest> body) {
  const auto& req = *body;
  // Refused input returns before any statement runs, so nothing is stored or logged for it.
  if (auto refused = rules::check_create(req)) co_return err(AppError::bad_request(*refused));
  // A time in the future is accepted and schedules the entry: it is stored and answered at once,
  // but kListPublished leaves it out until that time has come.
  const Timestamp published_at = req.published_at.value_or(now());
  // RETURNING gives the stored row with its id, which the audit record below needs, so the insert
  // has to come first.
  DAVREL_CO_TRY_BIND(entry, co_await pg::fetch_one<ChangelogEntry>(db, sql::kInsert, req.title, req.description,
                                                                   req.image_url, published_at, caller.user_id));
  (void)co_await audit::log_action(db, caller.user_id, "admin_create_changelog", audit::target::kConfig, entry->id,
                                   std::nullopt, boost::json::object{{"title", req.title}});
  // The audit call's result is discarded, so a failure it reports does not turn a stored entry
  // into an error reply.
  co_return web::Created{std::move(*entry)};
}

// PATCH /api/v1/admin/changelog/{id}
awaitable<AppResult<ChangelogEntry>> admin_update_changelog(auth::AuthUser, web::Path<Uuid> id, pg::Pool db,
                                                            web::Json<UpdateChangelogRequest> body) {
  const auto& req = *body;
  // Runs before the existence test, so an overlong description gets a 400 even when the id is
  // unknown.
  if (auto refused = rules::check_update(req)) co_return err(AppError::bad_request(*refused));
  // Tested apart from the UPDATE because a request that sets nothing runs no UPDATE, and an
  // unknown id must still give a 404.
  DAVREL_CO_TRY_BIND(found, co_await pg::exists(db, sql::kExists, *id));
  if (!*found) co_return err(AppError::not_found(kNotFound));
  // The id goes in first to be $1, the number the WHERE clause below uses; the column values come
  // after it.
  pg::SetList set(*id);
  set.set_if("title", req.title);
  set.set_if("description", req.description);
  set.set_if("image_url", req.image_url);
  set.set_if("published_at", req.published_at);
  // An UPDATE with an empty SET list is not valid SQL. A body of {} therefore skips it and is
  // answered with the stored entry.
  if (!set.empty()) {
    DAVREL_CO_TRY(co_await db.execute(set.update("changelog", "WHERE id = $1")));
  }
  // Read back after the write, so the reply also holds the fields the request left out. kGet has
  // no publication filter, so a scheduled entry can be edited and returned.
  DAVREL_CO_TRY_BIND(entry, co_await pg::fetch_one<ChangelogEntry>(db, sql::kGet, *id));
  co_return std::move(*entry);
}

// DELETE /api/v1/admin/changelog/{id}
awaitable<AppResult<MessageResponse>> admin_delete_changelog(auth::AuthUser, pg::Pool db, web::Path<Uuid> id) {
  // The affected count doubles as the existence test: 1 for a deleted entry, 0 for an unknown id
  // or a repeated delete.
  DAVREL_CO_TRY_BIND(removed, co_await db.execute(sql::kDelete, *id));
  if (*removed == 0) co_return err(AppError::not_found(kNotFound));
  co_return MessageResponse{"Changelog entry deleted"};
}

}  // namespace

void register_routes(const app::Groups& groups) {
  groups.pub.get("/api/v1/changelog", DAVREL_HANDLER(changelog::list_changelog), list_changelog_doc());
  // The handlers make no administrator check of their own and rely on this group's guard; mounting
  // one on another group would drop that check.
  auto& a = groups.admin;
  // The same list behind the administrator guard; the document describes
  // only the public mount.
  a.get("/api/v1/admin/changelog", DAVREL_HANDLER(changelog::list_changelog));
  a.post("/api/v1/admin/changelog", DAVREL_HANDLER(changelog::admin_create_changelog), admin_create_changelog_doc());
  a.patch("/api/v1/admin/changelog/{id}", DAVREL_HANDLER(changelog::admin_update_changelog),
          admin_update_changelog_doc());
  a.delete_("/api/v1/admin/changelog/{id}", DAVREL_HANDLER(changelog::admin_delete_changelog),
            admin_delete_changelog_doc());
}

}  // namespace davrel::changelog
