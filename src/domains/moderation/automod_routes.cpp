#include "domains/moderation/automod_routes.hpp"

#include <boost/json/object.hpp>

#include <utility>

#include "domains/moderation/audit.hpp"
#include "domains/moderation/rules.hpp"
#include "domains/moderation/store.hpp"
#include "domains/access/permissions.hpp"
#include "domains/access/access.hpp"

namespace davrel::moderation::automod {

namespace {

constexpr std::string_view kPlatformRuleNotFound = "Platform automod rule not found";
constexpr std::string_view kVantleRuleNotFound = "Automod rule not found in this vantle";
constexpr std::string_view kRuleDeleted = "Automod rule deleted";

template <class Request>
AppResult<void> check_body(const Request& req) {
  if (auto refused = rules::check_rule(req)) return err(AppError::bad_request(std::string(*refused)));
  return {};
}

boost::json::value create_metadata(const CreateRuleRequest& req) {
  return boost::json::object{{"rule_type", req.rule_type}, {"action", req.action}};
}

}  // namespace

awaitable<AppResult<VantleId>> resolve_vantle_admin(pg::Pool db, std::string slug, UserId caller) {
  auto v = co_await access::permitted(db, std::move(slug), caller, access::permissions::ADMINISTRATOR,
                                      "Requires ADMINISTRATOR permission");
  if (!v) co_return err(std::move(v).error());
  co_return v->id;
}

// ---- platform rules

awaitable<AppResult<std::vector<AutomodRuleResponse>>> admin_list_rules(pg::Pool db) {
  auto rows = co_await store::rules(db, std::nullopt);
  if (!rows) co_return err(std::move(rows).error());
  co_return std::move(*rows);
}

awaitable<AppResult<web::Created<AutomodRuleResponse>>> admin_create_rule(auth::AuthUser caller, pg::Pool db,
                                                                          web::Json<CreateRuleRequest> body) {
  if (auto ok = check_body(*body); !ok) co_return err(std::move(ok).error());
  auto row = co_await store::insert_rule(db, std::nullopt, *body, caller.user_id);
  if (!row) co_return err(std::move(row).error());
  co_await audit::record(db, caller.user_id, audit::action::kAdminCreateAutomodRule, audit::target::kAutomodRule,
                         row->id.uuid(), std::nullopt, create_metadata(*body));
  co_return web::Created{std::move(*row)};
}

awaitable<AppResult<AutomodRuleResponse>> admin_update_rule(auth::AuthUser caller, pg::Pool db,
                                                            web::Path<AutomodRuleId> id,
                                                            web::Json<UpdateRuleRequest> body) {
  if (auto ok = check_body(*body); !ok) co_return err(std::move(ok).error());
  auto found = co_await store::rule_exists(db, *id, std::nullopt);
  if (!found) co_return err(std::move(found).error());
  if (!*found) co_return err(AppError::not_found(std::string(kPlatformRuleNotFound)));
  if (auto done = co_await store::update_rule(db, *id, *body); !done) co_return err(std::move(done).error());
  auto row = co_await store::rule(db, *id);
  if (!row) co_return err(std::move(row).error());
  // Written also when the request changed nothing.
  co_await audit::record(db, caller.user_id, audit::action::kAdminUpdateAutomodRule, audit::target::kAutomodRule,
                         row->id.uuid(), std::nullopt, std::nullopt);
  co_return std::move(*row);
}

awaitable<AppResult<MessageResponse>> admin_delete_rule(auth::AuthUser caller, pg::Pool db,
                                                        web::Path<AutomodRuleId> id) {
  auto deleted = co_await store::delete_rule(db, *id, std::nullopt);
  if (!deleted) co_return err(std::move(deleted).error());
  if (*deleted == 0) co_return err(AppError::not_found(std::string(kPlatformRuleNotFound)));
  co_await audit::record(db, caller.user_id, audit::action::kAdminDeleteAutomodRule, audit::target::kAutomodRule,
                         id->uuid(), std::nullopt, std::nullopt);
  co_return MessageResponse{std::string(kRuleDeleted)};
}

// ---- vantle rules

awaitable<AppResult<std::vector<AutomodRuleResponse>>> vantle_list_rules(auth::AuthUser caller, pg::Pool db,
                                                                         web::Path<std::string> slug) {
  auto vantle = co_await resolve_vantle_admin(db, *slug, caller.user_id);
  if (!vantle) co_return err(std::move(vantle).error());
  auto rows = co_await store::rules(db, *vantle);
  if (!rows) co_return err(std::move(rows).error());
  co_return std::move(*rows);
}

awaitable<AppResult<web::Created<AutomodRuleResponse>>> vantle_create_rule(auth::AuthUser caller, pg::Pool db,
                                                                           web::Path<std::string> slug,
                                                                           web::Json<CreateRuleRequest> body) {
  auto vantle = co_await resolve_vantle_admin(db, *slug, caller.user_id);
  if (!vantle) co_return err(std::move(vantle).error());
  if (auto ok = check_body(*body); !ok) co_return err(std::move(ok).error());
  auto row = co_await store::insert_rule(db, *vantle, *body, caller.user_id);
  if (!row) co_return err(std::move(row).error());
  co_await audit::record(db, caller.user_id, audit::action::kVantleCreateAutomodRule, audit::target::kAutomodRule,
                         row->id.uuid(), *vantle, create_metadata(*body));
  co_return web::Created{std::move(*row)};
}

awaitable<AppResult<AutomodRuleResponse>> vantle_update_rule(auth::AuthUser caller, pg::Pool db, VantleRulePath path,
                                                             web::Json<UpdateRuleRequest> body) {
  const auto& [slug, id] = *path;
  auto vantle = co_await resolve_vantle_admin(db, slug, caller.user_id);
  if (!vantle) co_return err(std::move(vantle).error());
  if (auto ok = check_body(*body); !ok) co_return err(std::move(ok).error());
  auto found = co_await store::rule_exists(db, id, *vantle);
  if (!found) co_return err(std::move(found).error());
  if (!*found) co_return err(AppError::not_found(std::string(kVantleRuleNotFound)));
  if (auto done = co_await store::update_rule(db, id, *body); !done) co_return err(std::move(done).error());
  auto row = co_await store::rule(db, id);
  if (!row) co_return err(std::move(row).error());
  // A vantle's rule update leaves no audit row.
  co_return std::move(*row);
}

awaitable<AppResult<MessageResponse>> vantle_delete_rule(auth::AuthUser caller, pg::Pool db, VantleRulePath path) {
  const auto& [slug, id] = *path;
  auto vantle = co_await resolve_vantle_admin(db, slug, caller.user_id);
  if (!vantle) co_return err(std::move(vantle).error());
  auto deleted = co_await store::delete_rule(db, id, *vantle);
  if (!deleted) co_return err(std::move(deleted).error());
  if (*deleted == 0) co_return err(AppError::not_found(std::string(kVantleRuleNotFound)));
  co_await audit::record(db, caller.user_id, audit::action::kVantleDeleteAutomodRule, audit::target::kAutomodRule,
                         id.uuid(), *vantle, std::nullopt);
  co_return MessageResponse{std::string(kRuleDeleted)};
}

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
