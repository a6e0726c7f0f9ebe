/*
 * Lists, creates, updates and deletes automod rules in two parallel sets, one for the platform and
 * one for a single vantle. An empty vantle id passed to the store stands for the platform set, a
 * filled one for that vantle's rules. The vantle handlers first resolve the slug to an id under an
 * ADMINISTRATOR check, while the admin handlers rely on the group they are registered in. Creates
 * and updates validate the body before writing, and where a change is audited, the audit row
 * follows the successful store call.
 */
#include "domains/moderation/automod_routes.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "app/groups.hpp"
#include "domains/accounts/caller.hpp"
#include "domains/moderation/audit.hpp"
#include "domains/moderation/records.hpp"
#include "domains/moderation/rules.hpp"
#include "domains/moderation/store.hpp"
#include "error/app_error.hpp"
#include "pg/pool.hpp"
#include "web/extract.hpp"
#include "web/reply.hpp"
#include "web/streamed.hpp"
#include "domains/access/permissions.hpp"
#include "domains/access/access.hpp"

namespace davrel::moderation::automod {

using boost::asio::awaitable;
using MessageResponse = web::MessageResponse;
// Path of a vantle rule: slug, rule.
using VantleRulePath = web::Path<std::tuple<std::string, AutomodRuleId>>;

namespace {

// These texts reach the client: the first two as 404 messages, the third as the body of a
// successful delete in either scope.
constexpr std::string_view kPlatformRuleNotFound = "Platform automod rule not found";
constexpr std::string_view kVantleRuleNotFound = "Automod rule not found in this vantle";
constexpr std::string_view kRuleDeleted = "Automod rule deleted";

// One template serves both the create and the update request. The rule check returns a refusal
// text or nothing, and a text becomes the message of a 400.
template <class Request>
AppResult<void> check_body(const Request& req) {
  if (auto refused = rules::check_rule(req)) return err(AppError::bad_request(*refused));
  return {};
}

// Only the type and the action go into the audit row of a create; the config and the enabled flag
// are left out.
boost::json::value create_metadata(const CreateRuleRequest& req) {
  return boost::json::object{{"rule_type", req.rule_type}, {"action", req.action}};
}

// The vantle of the slug, when the caller holds ADMINISTRATOR there (the
// owner always does): 404 "Vantle not found", 403 "Requires ADMINISTRATOR
// permission".
awaitable<AppResult<VantleId>> resolve_vantle_admin(pg::Pool db, std::string slug, UserId caller) {
  // The slug is a by-value parameter, so the coroutine owns it across suspensions and can move it
  // on without touching the caller's path.
  DAVREL_CO_TRY_BIND(v,
                     co_await access::permitted(db, std::move(slug), caller, access::permissions::ADMINISTRATOR,
                                                         "Requires ADMINISTRATOR permission"));
  co_return v->id;
}

// ---- platform rules

// /api/v1/admin/automod/rules[/{id}]
awaitable<AppResult<web::Streamed<AutomodRuleResponse>>> admin_list_rules(pg::Pool db) {
  DAVREL_CO_TRY_BIND(rows, co_await store::rules(db, std::nullopt));
  co_return co_await web::stream_list(std::move(*rows));
}

awaitable<AppResult<web::Created<AutomodRuleResponse>>> admin_create_rule(auth::AuthUser caller, pg::Pool db,
                                                                          web::Json<CreateRuleRequest> body) {
  DAVREL_CO_TRY(check_body(*body));
  DAVREL_CO_TRY_BIND(row, co_await store::insert_rule(db, std::nullopt, *body, caller.user_id));
  // This has to stay between the insert and the return: it needs the id of the new row, and the
  // row is moved away in the next statement.
  co_await audit::record(db, caller.user_id, audit::action::kAdminCreateAutomodRule, audit::target::kAutomodRule,
                         row->id.uuid(), std::nullopt, create_metadata(*body));
  co_return web::Created{std::move(*row)};
}

awaitable<AppResult<AutomodRuleResponse>> admin_update_rule(auth::AuthUser caller, pg::Pool db,
                                                            web::Path<AutomodRuleId> id,
                                                            web::Json<UpdateRuleRequest> body) {
  DAVREL_CO_TRY(check_body(*body));
  // The update below takes only the rule id and no scope, so this lookup is what keeps a vantle's
  // rule from being changed through the admin route.
  DAVREL_CO_TRY_BIND(found, co_await store::rule_exists(db, *id, std::nullopt));
  if (!*found) co_return err(AppError::not_found(kPlatformRuleNotFound));
  DAVREL_CO_TRY(co_await store::update_rule(db, *id, *body));
  // Reads the rule back so that the answer also shows the columns the request left out. A request
  // that sets only enabled still gets the full rule in reply.
  DAVREL_CO_TRY_BIND(row, co_await store::rule(db, *id));
  // Written also when the request changed nothing.
  co_await audit::record(db, caller.user_id, audit::action::kAdminUpdateAutomodRule, audit::target::kAutomodRule,
                         row->id.uuid(), std::nullopt, std::nullopt);
  co_return std::move(*row);
}

awaitable<AppResult<MessageResponse>> admin_delete_rule(auth::AuthUser caller, pg::Pool db,
                                                        web::Path<AutomodRuleId> id) {
  // The delete takes the scope itself, so no separate lookup is needed. A count of zero means no
  // such rule in the platform set, which ends in a 404 and no audit row.
  DAVREL_CO_TRY_BIND(deleted, co_await store::delete_rule(db, *id, std::nullopt));
  if (*deleted == 0) co_return err(AppError::not_found(kPlatformRuleNotFound));
  // The rule is gone by now, so the audit target comes from the path and not from a row.
  co_await audit::record(db, caller.user_id, audit::action::kAdminDeleteAutomodRule, audit::target::kAutomodRule,
                         id->uuid(), std::nullopt, std::nullopt);
  co_return MessageResponse{std::string(kRuleDeleted)};
}

// ---- vantle rules

// /api/v1/vantles/{slug}/automod/rules[/{id}]
awaitable<AppResult<web::Streamed<AutomodRuleResponse>>> vantle_list_rules(auth::AuthUser caller, pg::Pool db,
                                                                           web::Path<std::string> slug) {
  DAVREL_CO_TRY_BIND(vantle, co_await resolve_vantle_admin(db, *slug, caller.user_id));
  DAVREL_CO_TRY_BIND(rows, co_await store::rules(db, *vantle));
  co_return co_await web::stream_list(std::move(*rows));
}

awaitable<AppResult<web::Created<AutomodRuleResponse>>> vantle_create_rule(auth::AuthUser caller, pg::Pool db,
                                                                           web::Path<std::string> slug,
                                                                           web::Json<CreateRuleRequest> body) {
  // Permission is settled before the body is looked at, so a caller without ADMINISTRATOR gets the
  // 403 and not a validation message.
  DAVREL_CO_TRY_BIND(vantle, co_await resolve_vantle_admin(db, *slug, caller.user_id));
  DAVREL_CO_TRY(check_body(*body));
  DAVREL_CO_TRY_BIND(row, co_await store::insert_rule(db, *vantle, *body, caller.user_id));
  co_await audit::record(db, caller.user_id, audit::action::kVantleCreateAutomodRule, audit::target::kAutomodRule,
                         row->id.uuid(), *vantle, create_metadata(*body));
  co_return web::Created{std::move(*row)};
}

awaitable<AppResult<AutomodRuleResponse>> vantle_update_rule(auth::AuthUser caller, pg::Pool db, VantleRulePath path,
                                                             web::Json<UpdateRuleRequest> body) {
  // The bindings refer into the path parameter, which lives in the coroutine frame, so they stay
  // valid across the awaits below.
  const auto& [slug, id] = *path;
  DAVREL_CO_TRY_BIND(vantle, co_await resolve_vantle_admin(db, slug, caller.user_id));
  DAVREL_CO_TRY(check_body(*body));
  // The vantle id in this lookup keeps an administrator of one vantle from updating another
  // vantle's rule by its id; such a request ends in the 404 below.
  DAVREL_CO_TRY_BIND(found, co_await store::rule_exists(db, id, *vantle));
  if (!*found) co_return err(AppError::not_found(kVantleRuleNotFound));
  DAVREL_CO_TRY(co_await store::update_rule(db, id, *body));
  DAVREL_CO_TRY_BIND(row, co_await store::rule(db, id));
  // A vantle's rule update leaves no audit row.
  co_return std::move(*row);
}

awaitable<AppResult<MessageResponse>> vantle_delete_rule(auth::AuthUser caller, pg::Pool db, VantleRulePath path) {
  const auto& [slug, id] = *path;
  DAVREL_CO_TRY_BIND(vantle, co_await resolve_vantle_admin(db, slug, caller.user_id));
  // Scoped by the vantle id, so a rule id from elsewhere deletes nothing and counts as not found.
  DAVREL_CO_TRY_BIND(deleted, co_await store::delete_rule(db, id, *vantle));
  if (*deleted == 0) co_return err(AppError::not_found(kVantleRuleNotFound));
  // Unlike the platform handlers, this passes the vantle id, which ties the audit row to the
  // vantle.
  co_await audit::record(db, caller.user_id, audit::action::kVantleDeleteAutomodRule, audit::target::kAutomodRule,
                         id.uuid(), *vantle, std::nullopt);
  co_return MessageResponse{std::string(kRuleDeleted)};
}

}  // namespace

// The group decides who reaches a handler. The admin handlers check no permission themselves, so
// moving one to the signed-in group would open it to every signed-in user; the vantle handlers
// need only a known caller, because they check the rest.
void register_routes(const app::Groups& groups) {
  auto& a = groups.admin;
  auto& s = groups.signed_in;
  a.get("/api/v1/admin/automod/rules", DAVREL_HANDLER(automod::admin_list_rules), admin_list_rules_doc());
  a.post("/api/v1/admin/automod/rules", DAVREL_HANDLER(automod::admin_create_rule), admin_create_rule_doc());
  a.patch("/api/v1/admin/automod/rules/{id}", DAVREL_HANDLER(automod::admin_update_rule), admin_update_rule_doc());
  a.delete_("/api/v1/admin/automod/rules/{id}", DAVREL_HANDLER(automod::admin_delete_rule), admin_delete_rule_doc());
  s.get("/api/v1/vantles/{slug}/automod/rules", DAVREL_HANDLER(automod::vantle_list_rules), vantle_list_rules_doc());
  s.post("/api/v1/vantles/{slug}/automod/rules", DAVREL_HANDLER(automod::vantle_create_rule),
         vantle_create_rule_doc());
  s.patch("/api/v1/vantles/{slug}/automod/rules/{id}", DAVREL_HANDLER(automod::vantle_update_rule),
          vantle_update_rule_doc());
  s.delete_("/api/v1/vantles/{slug}/automod/rules/{id}", DAVREL_HANDLER(automod::vantle_delete_rule),
            vantle_delete_rule_doc());
}

}  // namespace davrel::moderation::automod
