#pragma once
// Automod rule records, platform-wide (platform administrators) and per
// vantle (the vantle's administrators). Stored and listed only: nothing
// evaluates a rule.
#include <boost/asio/awaitable.hpp>

#include <string>
#include <tuple>
#include <vector>

#include "app/groups.hpp"
#include "domains/accounts/caller.hpp"
#include "domains/moderation/records.hpp"
#include "error/app_error.hpp"
#include "pg/pool.hpp"
#include "web/extract.hpp"
#include "web/operation.hpp"
#include "web/reply.hpp"

namespace davrel::moderation::automod {

using boost::asio::awaitable;
using MessageResponse = web::MessageResponse;

// Path of a vantle rule: slug, rule.
using VantleRulePath = web::Path<std::tuple<std::string, AutomodRuleId>>;

// The vantle of the slug, when the caller holds ADMINISTRATOR there (the
// owner always does): 404 "Vantle not found", 403 "Requires ADMINISTRATOR
// permission".
awaitable<AppResult<VantleId>> resolve_vantle_admin(pg::Pool db, std::string slug, UserId caller);

// /api/v1/admin/automod/rules[/{id}]
awaitable<AppResult<std::vector<AutomodRuleResponse>>> admin_list_rules(pg::Pool db);
awaitable<AppResult<web::Created<AutomodRuleResponse>>> admin_create_rule(auth::AuthUser caller, pg::Pool db,
                                                                          web::Json<CreateRuleRequest> body);
awaitable<AppResult<AutomodRuleResponse>> admin_update_rule(auth::AuthUser caller, pg::Pool db,
                                                            web::Path<AutomodRuleId> id,
                                                            web::Json<UpdateRuleRequest> body);
awaitable<AppResult<MessageResponse>> admin_delete_rule(auth::AuthUser caller, pg::Pool db,
                                                        web::Path<AutomodRuleId> id);

// /api/v1/vantles/{slug}/automod/rules[/{id}]
awaitable<AppResult<std::vector<AutomodRuleResponse>>> vantle_list_rules(auth::AuthUser caller, pg::Pool db,
                                                                         web::Path<std::string> slug);
awaitable<AppResult<web::Created<AutomodRuleResponse>>> vantle_create_rule(auth::AuthUser caller, pg::Pool db,
                                                                           web::Path<std::string> slug,
                                                                           web::Json<CreateRuleRequest> body);
awaitable<AppResult<AutomodRuleResponse>> vantle_update_rule(auth::AuthUser caller, pg::Pool db, VantleRulePath path,
                                                             web::Json<UpdateRuleRequest> body);
awaitable<AppResult<MessageResponse>> vantle_delete_rule(auth::AuthUser caller, pg::Pool db, VantleRulePath path);

web::Operation admin_list_rules_doc();
web::Operation admin_create_rule_doc();
web::Operation admin_update_rule_doc();
web::Operation admin_delete_rule_doc();
web::Operation vantle_list_rules_doc();
web::Operation vantle_create_rule_doc();
web::Operation vantle_update_rule_doc();
web::Operation vantle_delete_rule_doc();

void register_routes(const app::Groups& groups);

}  // namespace davrel::moderation::automod
