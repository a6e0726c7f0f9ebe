/*
 * Serves two read-only GET routes over the audit log. Both turn the page parameters into a window
 * under the same paging limits, fetch that page from the store and stream the rows out. The admin
 * route hands its whole query to the store, which gets the filters that way, and makes no
 * permission check of its own, so it has to stay on the admin group. The vantle route resolves the
 * slug to an id under a permission check and reads by that id.
 */
#include "domains/moderation/audit_routes.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <utility>
#include <vector>

#include "app/groups.hpp"
#include "common/paging.hpp"
#include "domains/accounts/caller.hpp"
#include "domains/moderation/records.hpp"
#include "domains/moderation/store.hpp"
#include "error/app_error.hpp"
#include "pg/pool.hpp"
#include "web/extract.hpp"
#include "web/reply.hpp"
#include "web/streamed.hpp"
#include "domains/access/permissions.hpp"
#include "domains/access/access.hpp"

namespace davrel::moderation::audit_log {

using boost::asio::awaitable;

namespace {

// GET /api/v1/admin/audit-log
awaitable<AppResult<web::Streamed<AuditLogEntry>>> admin_audit_log(pg::Pool db, web::Query<AdminAuditQuery> query) {
  const auto w = paging::kModerationLists.window(query->page, query->per_page);
  DAVREL_CO_TRY_BIND(rows, co_await store::audit_page(db, *query, w));
  co_return co_await web::stream_list(std::move(*rows));
}

// GET /api/v1/vantles/{slug}/audit-log
awaitable<AppResult<web::Streamed<AuditLogEntry>>> vantle_audit_log(auth::AuthUser caller, pg::Pool db,
                                                                    web::Path<std::string> slug,
                                                                    web::Query<VantleAuditQuery> query) {
  // The check comes before the read and yields the vantle whose id limits the rows, so a caller
  // without MODERATE_MESSAGES causes no log query.
  DAVREL_CO_TRY_BIND(
      v, co_await access::permitted(db, *slug, caller.user_id, access::permissions::MODERATE_MESSAGES,
                                             "Requires MODERATE_MESSAGES permission"));
  const auto w = paging::kModerationLists.window(query->page, query->per_page);
  DAVREL_CO_TRY_BIND(rows, co_await store::vantle_audit_page(db, v->id, w));
  co_return co_await web::stream_list(std::move(*rows));
}

}  // namespace

void register_routes(const app::Groups& groups) {
  groups.admin.get("/api/v1/admin/audit-log", DAVREL_HANDLER(audit_log::admin_audit_log), admin_audit_log_doc());
  groups.signed_in.get("/api/v1/vantles/{slug}/audit-log", DAVREL_HANDLER(audit_log::vantle_audit_log),
                       vantle_audit_log_doc());
}

}  // namespace davrel::moderation::audit_log
