#include "domains/badges/badges_routes.hpp"

#include <utility>

#include "common/text.hpp"
#include "domains/badges/rules.hpp"
#include "domains/badges/sql.hpp"
#include "domains/names/users.hpp"
#include "domains/access/permissions.hpp"
#include "domains/access/access.hpp"
#include "openapi/schema.hpp"
#include "pg/typed.hpp"

namespace davrel::badges {

namespace perms = access::permissions;
using boost::asio::awaitable;

namespace {

// The checks an award and a revocation share: the badge exists, belongs to
// a vantle, and the caller may manage roles there. Gives the vantle.
awaitable<AppResult<VantleId>> managed_badge(const pg::Pool& db, BadgeId badge, UserId caller) {
  auto row = co_await db.query_opt(sql::kBadgeVantle, badge);
  if (!row) co_return err(AppError(std::move(row).error()));
  if (!*row) co_return err(AppError::not_found("Badge not found"));
  auto vantle = (*row)->get<std::optional<VantleId>>(0);
  if (!vantle) co_return err(AppError(std::move(vantle).error()));
  if (!*vantle) co_return err(AppError::bad_request("Cannot award platform badges manually"));
  auto mask = co_await perms::get_effective_permissions(db, **vantle, caller);
  if (!mask) co_return err(AppError(std::move(mask).error()));
  if (!perms::has_permission(*mask, perms::MANAGE_ROLES))
    co_return err(AppError::forbidden("Requires MANAGE_ROLES permission"));
  co_return **vantle;
}

}  // namespace

awaitable<AppResult<web::Created<BadgeResponse>>> create_badge(auth::AuthUser caller, pg::Pool db,
                                                               web::Json<CreateBadgeRequest> body) {
  auto& req = *body;
  if (auto refused = rules::check_badge(req)) co_return err(AppError::bad_request(std::string(*refused)));
  std::string name(text::trim_white_space(req.name));
  auto owner = co_await pg::scalar_opt<UserId>(db, sql::kVantleOwner, req.vantle_id);
  if (!owner) co_return err(AppError(std::move(owner).error()));
  if (!*owner) co_return err(AppError::not_found("Vantle not found"));
  if (**owner != caller.user_id) co_return err(AppError::forbidden("Only the vantle owner can create badges"));
  auto row = co_await pg::fetch_one<BadgeResponse>(db, sql::kInsertBadge, name, req.description, req.icon, req.color,
                                                   req.vantle_id);
  if (!row) co_return err(AppError(std::move(row).error()));
  co_return web::Created{std::move(*row)};
}

awaitable<AppResult<std::vector<UserBadgeResponse>>> list_user_badges(pg::Pool db, web::Path<std::string> username) {
  auto user = co_await names::user_by_name(db, *username);
  if (!user) co_return err(AppError(std::move(user).error()));
  if (!*user) co_return err(AppError::not_found("User not found"));
  auto rows = co_await pg::fetch_all<UserBadgeResponse>(db, sql::kUserBadges, **user);
  if (!rows) co_return err(AppError(std::move(rows).error()));
  co_return std::move(*rows);
}

awaitable<AppResult<std::vector<BadgeResponse>>> list_vantle_badges(auth::AuthUser, pg::Pool db,
                                                                    web::Path<std::string> slug) {
  auto v = co_await access::resolve_slug(db, *slug);
  if (!v) co_return err(std::move(v).error());
  auto rows = co_await pg::fetch_all<BadgeResponse>(db, sql::kVantleBadges, v->id);
  if (!rows) co_return err(AppError(std::move(rows).error()));
  co_return std::move(*rows);
}

awaitable<AppResult<web::NoContent>> award_badge(auth::AuthUser caller, pg::Pool db, AwardPath path) {
  const auto& [badge, target] = *path;
  auto vantle = co_await managed_badge(db, badge, caller.user_id);
  if (!vantle) co_return err(std::move(vantle).error());
  auto member = co_await access::is_member(db, *vantle, target);
  if (!member) co_return err(AppError(std::move(member).error()));
  if (!*member) co_return err(AppError::not_found("User is not a member of this vantle"));
  if (auto r = co_await db.execute(sql::kAward, target, badge, caller.user_id); !r)
    co_return err(AppError(std::move(r).error()));
  co_return web::NoContent{};
}

// Revoking takes the same right as awarding; a missing award is no error.
awaitable<AppResult<web::NoContent>> revoke_badge(auth::AuthUser caller, pg::Pool db, AwardPath path) {
  const auto& [badge, target] = *path;
  auto vantle = co_await managed_badge(db, badge, caller.user_id);
  if (!vantle) co_return err(std::move(vantle).error());
  if (auto r = co_await db.execute(sql::kRevoke, target, badge); !r) co_return err(AppError(std::move(r).error()));
  co_return web::NoContent{};
}

void register_routes(const app::Groups& groups) {
  auto& s = groups.signed_in;
  s.post("/api/v1/badges", DAVREL_HANDLER(badges::create_badge), create_badge_doc());
  s.get("/api/v1/badges/vantle/{slug}", DAVREL_HANDLER(badges::list_vantle_badges), list_vantle_badges_doc());
  s.post("/api/v1/badges/{badge_id}/award/{user_id}", DAVREL_HANDLER(badges::award_badge), award_badge_doc());
  s.delete_("/api/v1/badges/{badge_id}/award/{user_id}", DAVREL_HANDLER(badges::revoke_badge), revoke_badge_doc());
  groups.pub.get("/api/v1/users/{username}/badges", DAVREL_HANDLER(badges::list_user_badges), list_user_badges_doc());
}

std::vector<web::SchemaRef> schemas() {
  return {openapi::schema_ref<CreateBadgeRequest>(), openapi::schema_ref<UserBadgeResponse>(),
          openapi::schema_ref<BadgeResponse>()};
}

}  // namespace davrel::badges
