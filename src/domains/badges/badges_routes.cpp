/*
 * Creates badges, lists them by user or by vantle, and awards or revokes them. Two different
 * rights apply: creating takes ownership of the vantle, while awarding and revoking take the
 * MANAGE_ROLES permission, checked in managed_badge, which both call before they write. The vantle
 * for that check is read from the badge itself, so the caller cannot name another one. Each
 * handler returns at its first failed step, and the write comes last.
 */
#include "domains/badges/badges_routes.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <tuple>
#include <utility>

#include "app/groups.hpp"
#include "app/state.hpp"
#include "common/text.hpp"
#include "domains/accounts/caller.hpp"
#include "domains/badges/records.hpp"
#include "domains/badges/rules.hpp"
#include "domains/badges/sql.hpp"
#include "domains/names/users.hpp"
#include "error/app_error.hpp"
#include "domains/access/permissions.hpp"
#include "domains/access/access.hpp"
#include "openapi/schema.hpp"
#include "pg/pool.hpp"
#include "pg/stream.hpp"
#include "pg/typed.hpp"
#include "web/extract.hpp"
#include "web/reply.hpp"
#include "web/streamed.hpp"

namespace davrel::badges {

using AwardPath = web::Path<std::tuple<BadgeId, UserId>>;

namespace perms = access::permissions;
using boost::asio::awaitable;

namespace {

// The checks an award and a revocation share: the badge exists, belongs to
// a vantle, and the caller may manage roles there. Gives the vantle.
awaitable<AppResult<VantleId>> managed_badge(const pg::Pool& db, BadgeId badge, UserId caller) {
  // An empty row means that the badge does not exist; a row whose vantle is null, tested below, is
  // a platform badge. The two get different answers, 404 and 400.
  DAVREL_CO_TRY_BIND(row, co_await db.query_opt(sql::kBadgeVantle, badge));
  if (!*row) co_return err(AppError::not_found("Badge not found"));
  DAVREL_CO_TRY_BIND(vantle, (*row)->get<std::optional<VantleId>>(0));
  if (!*vantle) co_return err(AppError::bad_request("Cannot award platform badges manually"));
  // The rights are worked out for the badge's own vantle; MANAGE_ROLES held in some other vantle
  // does not help.
  DAVREL_CO_TRY_BIND(mask, co_await perms::get_effective_permissions(db, **vantle, caller));
  if (!perms::has_permission(*mask, perms::MANAGE_ROLES))
    co_return err(AppError::forbidden("Requires MANAGE_ROLES permission"));
  co_return **vantle;
}

// POST /api/v1/badges
awaitable<AppResult<web::Created<BadgeResponse>>> create_badge(auth::AuthUser caller, pg::Pool db,
                                                               web::Json<CreateBadgeRequest> body) {
  auto& req = *body;
  // The form of the request is checked before any query, so bad input costs no database work.
  if (auto refused = rules::check_badge(req)) co_return err(AppError::bad_request(*refused));
  // The trimmed copy is what gets stored, so white space around the name is dropped.
  std::string name(text::trim_white_space(req.name));
  // The owner look-up doubles as the existence check: no row is a 404, another owner a 403.
  DAVREL_CO_TRY_BIND(owner, co_await pg::scalar_opt<UserId>(db, sql::kVantleOwner, req.vantle_id));
  if (!*owner) co_return err(AppError::not_found("Vantle not found"));
  if (**owner != caller.user_id) co_return err(AppError::forbidden("Only the vantle owner can create badges"));
  // The insert hands back the stored row, so the answer needs no second query.
  DAVREL_CO_TRY_BIND(row, co_await pg::fetch_one<BadgeResponse>(db, sql::kInsertBadge, name, req.description, req.icon,
                                                                req.color, req.vantle_id));
  co_return web::Created{std::move(*row)};
}

// GET /api/v1/users/{username}/badges (public)
awaitable<AppResult<web::Streamed<UserBadgeResponse>>> list_user_badges(pg::Pool db, web::Path<std::string> username) {
  // The name is resolved first so that an unknown user is a 404, while a known user without badges
  // gets an empty list.
  DAVREL_CO_TRY_BIND(user, co_await names::user_by_name(db, *username));
  if (!*user) co_return err(AppError::not_found("User not found"));
  DAVREL_CO_TRY_BIND(rows, co_await pg::stream_all<UserBadgeResponse>(db, sql::kUserBadges, **user));
  co_return co_await web::stream_list(std::move(*rows));
}

// GET /api/v1/badges/vantle/{slug}
awaitable<AppResult<web::Streamed<BadgeResponse>>> list_vantle_badges(auth::AuthUser, pg::Pool db,
                                                                      web::Path<std::string> slug) {
  // There is no test for an empty result here: a failed look-up, an unknown slug included, returns
  // as the error it carries.
  DAVREL_CO_TRY_BIND(v, co_await access::resolve_slug(db, *slug));
  DAVREL_CO_TRY_BIND(rows, co_await pg::stream_all<BadgeResponse>(db, sql::kVantleBadges, v->id));
  co_return co_await web::stream_list(std::move(*rows));
}

// POST /api/v1/badges/{badge_id}/award/{user_id}
awaitable<AppResult<web::NoContent>> award_badge(auth::AuthUser caller, pg::Pool db, AwardPath path) {
  // The tuple follows the path's placeholders: badge first, then user.
  const auto& [badge, target] = *path;
  // The caller's right is settled before the target is looked up, so someone without it does not
  // learn who is a member.
  DAVREL_CO_TRY_BIND(vantle, co_await managed_badge(db, badge, caller.user_id));
  DAVREL_CO_TRY_BIND(member, co_await access::is_member(db, *vantle, target));
  if (!*member) co_return err(AppError::not_found("User is not a member of this vantle"));
  // The statement takes the user before the badge, the reverse of the path, and records the caller
  // as the one who awarded it.
  DAVREL_CO_TRY(co_await db.execute(sql::kAward, target, badge, caller.user_id));
  co_return web::NoContent{};
}

// DELETE /api/v1/badges/{badge_id}/award/{user_id}
// Revoking takes the same right as awarding; a missing award is no error.
awaitable<AppResult<web::NoContent>> revoke_badge(auth::AuthUser caller, pg::Pool db, AwardPath path) {
  const auto& [badge, target] = *path;
  // Called for its checks alone; the vantle it gives is not needed. Membership is not asked for,
  // so a badge can still be taken from someone who has left the vantle.
  DAVREL_CO_TRY(co_await managed_badge(db, badge, caller.user_id));
  DAVREL_CO_TRY(co_await db.execute(sql::kRevoke, target, badge));
  co_return web::NoContent{};
}

}  // namespace

// Only the list of a user's badges is open to callers who are not signed in; it therefore takes no
// AuthUser, unlike the other handlers.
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
