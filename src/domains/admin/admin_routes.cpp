/*
 * Serves the platform administrators' requests by checking the input, calling the store and
 * turning its result into an answer or an AppError. Database errors leave a handler early through
 * the DAVREL_CO_TRY macros, while an empty optional or a count of zero rows becomes a 404. Acts
 * that change something write an audit entry afterwards; the outcome of that write is dropped, so
 * a failed entry does not undo or fail the act. Disabling an account, by update or by ban, also
 * ends its sign-ins once the account row has been changed.
 */
#include "domains/admin/admin_routes.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <utility>
#include <vector>

#include "app/groups.hpp"
#include "app/state.hpp"
#include "common/logging.hpp"
#include "domains/accounts/caller.hpp"
#include "domains/accounts/session.hpp"
#include "domains/admin/health_text.hpp"
#include "domains/admin/records.hpp"
#include "domains/admin/rules.hpp"
#include "domains/admin/store.hpp"
#include "domains/moderation/audit.hpp"
#include "error/app_error.hpp"
#include "pg/pool.hpp"
#include "web/extract.hpp"
#include "web/reply.hpp"
#include "web/streamed.hpp"

namespace davrel::admin {

using MessageResponse = web::MessageResponse;
using boost::asio::awaitable;

namespace {

constexpr std::string_view kUserNotFound = "User not found";
constexpr std::string_view kVantleNotFound = "Vantle not found";

std::shared_ptr<spdlog::logger> log() { return logging::get("davrel_server::admin"); }

// An absent value becomes JSON null instead of a missing key, so audit metadata has the same keys
// whatever the request set.
boost::json::value or_null(const std::optional<bool>& v) { return v ? boost::json::value(*v) : nullptr; }
boost::json::value or_null(const std::optional<std::string>& v) {
  return v ? boost::json::value(*v) : nullptr;
}

// Takes away what a disabled account holds to get back in: its refresh
// tokens and its login sessions. Failures are logged and do not change the
// answer of the act that disabled the account.
awaitable<void> end_sign_ins(const app::AppState& state, UserId id) {
  // The two deletions are independent: a failure here is logged and the sessions are still
  // cleared.
  if (auto r = co_await store::delete_refresh_tokens(state.db, id); !r)
    log()->error("Failed to delete refresh tokens of user {}: {}", id.to_string(), r.error().message);
  if (auto r = co_await session::delete_user_sessions(state.valkey, id); !r)
    log()->error("Failed to delete sessions of user {}: {}", id.to_string(), r.error().message());
}

}  // namespace

// ---- user directory

namespace {

// GET /api/v1/admin/users
awaitable<AppResult<web::Streamed<AdminUserResponse>>> list_users(auth::AuthUser, pg::Pool db,
                                                                  web::Query<AdminUserQuery> query) {
  // The paging rule gives 50 rows when no size is sent and cuts a per_page of 500 to 100.
  auto w = kAdminLists.window(query->page, query->per_page);
  // The status is not checked here. One the statement does not know, say "foo", satisfies none of
  // its branches and gives an empty list, not a 400.
  DAVREL_CO_TRY_BIND(rows,
                     co_await store::list_users(db, store::search_of(query->search), query->status.value_or("all"), w));
  co_return co_await web::stream_list(std::move(*rows));
}

// GET /api/v1/admin/users/{id}
awaitable<AppResult<AdminUserResponse>> get_user(auth::AuthUser, pg::Pool db, web::Path<UserId> id) {
  DAVREL_CO_TRY_BIND(row, co_await store::get_user(db, *id));
  // Two layers are unwrapped: a database error has already returned above, so an empty optional
  // here means only that no account has this id.
  if (!*row) co_return err(AppError::not_found(kUserNotFound));
  co_return std::move(**row);
}

// ---- update

// PATCH /api/v1/admin/users/{id}
awaitable<AppResult<MessageResponse>> update_user(auth::AuthUser caller, const app::AppState& state,
                                                  web::Path<UserId> id, web::Json<UpdateUserRequest> body) {
  const auto& req = *body;
  // Looked up before the test for an empty request, so an unknown id is a 404 even when the body
  // sets nothing.
  DAVREL_CO_TRY_BIND(found, co_await store::user_exists(state.db, *id));
  if (!*found) co_return err(AppError::not_found(kUserNotFound));
  // These test presence, not value: a body of {"is_active": false} is a change and goes on.
  // Returning here also keeps the rule that store::update_user gets at least one column.
  if (!req.is_platform_admin && !req.is_active && !req.subscription) co_return MessageResponse{"No changes"};
  // The update is stored before any sign-in is ended. In the test below an absent is_active does
  // not equal false, so only an explicit false ends them.
  DAVREL_CO_TRY(co_await store::update_user(state.db, *id, req));
  // A disabled account keeps no way back in, as with a platform ban.
  if (req.is_active == false) co_await end_sign_ins(state, *id);
  // A null in this record means the request left the column alone, not that the column was
  // cleared.
  boost::json::object meta{{"is_platform_admin", or_null(req.is_platform_admin)},
                           {"is_active", or_null(req.is_active)},
                           {"subscription", or_null(req.subscription)}};
  (void)co_await audit::log_action(state.db, caller.user_id, "admin_update_user", audit::target::kUser, id->uuid(),
                                   std::nullopt, std::move(meta));
  co_return MessageResponse{"User updated"};
}

// ---- platform ban

// POST /api/v1/admin/users/{id}/ban
awaitable<AppResult<MessageResponse>> platform_ban_user(auth::AuthUser caller, const app::AppState& state,
                                                        web::Path<UserId> id, web::Json<PlatformBanRequest> body) {
  // Refused before anything is written, since a ban also sets is_active to false and would shut
  // the caller out.
  if (*id == caller.user_id) co_return err(AppError::bad_request("Cannot ban yourself"));
  if (!rules::valid_ban_reason(body->reason)) co_return err(AppError::bad_request(rules::kBanReasonRule));
  // The statement touches only accounts not yet banned, so a second ban changes 0 rows and the
  // first one's time and reason stay.
  DAVREL_CO_TRY_BIND(changed, co_await store::ban(state.db, *id, body->reason));
  if (*changed == 0) co_return err(AppError::not_found("User not found or already banned"));
  // Reached only when this request did the banning; a repeated ban has returned above.
  co_await end_sign_ins(state, *id);
  (void)co_await audit::log_action(state.db, caller.user_id, "platform_ban_user", audit::target::kUser, id->uuid(),
                                   std::nullopt, boost::json::object{{"reason", or_null(body->reason)}});
  co_return MessageResponse{"User banned from platform"};
}

// DELETE /api/v1/admin/users/{id}/ban
awaitable<AppResult<MessageResponse>> platform_unban_user(auth::AuthUser caller, pg::Pool db, web::Path<UserId> id) {
  // The statement also sets is_active to true, whatever it was before the ban, and clears the
  // stored reason. Deleted sessions and tokens do not come back, so the user has to sign in anew.
  DAVREL_CO_TRY_BIND(changed, co_await store::unban(db, *id));
  if (*changed == 0) co_return err(AppError::not_found("User not found or not banned"));
  (void)co_await audit::log_action(db, caller.user_id, "platform_unban_user", audit::target::kUser, id->uuid(),
                                   std::nullopt, std::nullopt);
  co_return MessageResponse{"User unbanned"};
}

// ---- vantles

// GET /api/v1/admin/vantles
awaitable<AppResult<web::Streamed<AdminVantleResponse>>> list_vantles(auth::AuthUser, pg::Pool db,
                                                                      web::Query<AdminVantleQuery> query) {
  auto w = kAdminLists.window(query->page, query->per_page);
  DAVREL_CO_TRY_BIND(rows, co_await store::list_vantles(db, store::search_of(query->search), w));
  co_return co_await web::stream_list(std::move(*rows));
}

// DELETE /api/v1/admin/vantles/{id}
awaitable<AppResult<MessageResponse>> force_delete_vantle(auth::AuthUser caller, pg::Pool db, web::Path<VantleId> id) {
  // The store hands back the name because the audit entry below needs it when the row is already
  // gone.
  DAVREL_CO_TRY_BIND(name, co_await store::force_delete_vantle(db, *id));
  if (!*name) co_return err(AppError::not_found(kVantleNotFound));
  // Written after the deletion committed, so it names the vantle only by its
  // target id: the vantle_id column can no longer refer to it.
  (void)co_await audit::log_action(db, caller.user_id, "admin_force_delete_vantle", audit::target::kVantle,
                                   id->uuid(), std::nullopt, boost::json::object{{"vantle_name", **name}});
  co_return MessageResponse{"Vantle deleted"};
}

// ---- dashboard and health

// GET /api/v1/admin/dashboard
awaitable<AppResult<DashboardStats>> get_dashboard(auth::AuthUser, pg::Pool db) {
  // One failing counter fails the whole request; no partial figures are sent.
  DAVREL_CO_TRY_BIND(stats, co_await store::dashboard(db));
  co_return *stats;
}

// GET /api/v1/admin/system/health
awaitable<SystemHealthResponse> system_health(auth::AuthUser, pg::Pool db) {
  // Only the database is probed. The other two fields keep "unchecked", and "ok" stands unless the
  // probe below fails.
  SystemHealthResponse r{"ok", "unchecked", "unchecked"};
  // The raw error text is put through the redaction first, as it may quote connection settings.
  if (auto p = co_await store::probe(db); !p) r.database = database_error_text(p.error().message);
  co_return r;
}

}  // namespace

// All routes go on the admin group. The handlers do not test for administrator status themselves,
// so moving one to another group would drop that check.
void register_routes(const app::Groups& groups) {
  auto& a = groups.admin;
  a.get("/api/v1/admin/dashboard", DAVREL_HANDLER(admin::get_dashboard), get_dashboard_doc());
  a.get("/api/v1/admin/users", DAVREL_HANDLER(admin::list_users), list_users_doc());
  a.get("/api/v1/admin/users/{id}", DAVREL_HANDLER(admin::get_user), get_user_doc());
  a.patch("/api/v1/admin/users/{id}", DAVREL_HANDLER(admin::update_user), update_user_doc());
  a.post("/api/v1/admin/users/{id}/ban", DAVREL_HANDLER(admin::platform_ban_user), platform_ban_user_doc());
  a.delete_("/api/v1/admin/users/{id}/ban", DAVREL_HANDLER(admin::platform_unban_user), platform_unban_user_doc());
  a.get("/api/v1/admin/vantles", DAVREL_HANDLER(admin::list_vantles), list_vantles_doc());
  a.delete_("/api/v1/admin/vantles/{id}", DAVREL_HANDLER(admin::force_delete_vantle), force_delete_vantle_doc());
  a.get("/api/v1/admin/system/health", DAVREL_HANDLER(admin::system_health), system_health_doc());
}

}  // namespace davrel::admin
