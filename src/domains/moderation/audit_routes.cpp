#include "domains/moderation/audit_routes.hpp"

#include <utility>

#include "common/paging.hpp"
#include "domains/moderation/store.hpp"
#include "domains/access/permissions.hpp"
#include "domains/access/access.hpp"

namespace davrel::moderation::audit_log {

awaitable<AppResult<std::vector<AuditLogEntry>>> admin_audit_log(pg::Pool db, web::Query<AdminAuditQuery> query) {
  const auto w = paging::kModerationLists.window(query->page, query->per_page);
  auto rows = co_await store::audit_page(db, *query, w);
  if (!rows) co_return err(std::move(rows).error());
  co_return std::move(*rows);
}

awaitable<AppResult<std::vector<AuditLogEntry>>> vantle_audit_log(auth::AuthUser caller, pg::Pool db,
                                                                  web::Path<std::string> slug,
                                                                  web::Query<VantleAuditQuery> query) {
  auto v = co_await access::permitted(db, *slug, caller.user_id, access::permissions::MODERATE_MESSAGES,
                                      "Requires MODERATE_MESSAGES permission");
  if (!v) co_return err(std::move(v).error());
  const auto w = paging::kModerationLists.window(query->page, query->per_page);
  auto rows = co_await store::vantle_audit_page(db, v->id, w);
  if (!rows) co_return err(std::move(rows).error());
  co_return std::move(*rows);
}

void register_routes(const app::Groups& groups) {
  groups.admin.get("/api/v1/admin/audit-log", DAVREL_HANDLER(audit_log::admin_audit_log), admin_audit_log_doc());
  groups.signed_in.get("/api/v1/vantles/{slug}/audit-log", DAVREL_HANDLER(audit_log::vantle_audit_log),
                       vantle_audit_log_doc());
}

}  // namespace davrel::moderation::audit_log
