/*
 * Serves the ban routes of a vantle to signed-in callers. Each handler first resolves the slug and
 * the caller's BAN_MEMBERS permission through one shared step, then works with the vantle id this
 * yields. Banning validates the target and the request before it stores anything, then publishes a
 * notice and checks storage. Listing streams the stored rows, and lifting a ban reports whether
 * there was one.
 */
#include "domains/roles/bans_routes.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "app/groups.hpp"
#include "app/state.hpp"
#include "domains/accounts/caller.hpp"
#include "domains/roles/records.hpp"
#include "domains/roles/rules.hpp"
#include "domains/roles/store.hpp"
#include "error/app_error.hpp"
#include "pg/pool.hpp"
#include "web/extract.hpp"
#include "web/reply.hpp"
#include "web/streamed.hpp"
#include "domains/realtime/events/events.hpp"
#include "domains/realtime/events/publish.hpp"
#include "domains/access/permissions.hpp"
#include "domains/access/access.hpp"

namespace davrel::bans {

using MessageResponse = web::MessageResponse;
using BanPath = web::Path<std::tuple<std::string, UserId>>;

using boost::asio::awaitable;
namespace store = roles::store;

namespace {
// Turns a slug into its vantle only for a caller who holds BAN_MEMBERS. Handlers call it before
// looking at the target, so a caller without the permission gets the same refusal whatever user
// they name.
awaitable<AppResult<access::Vantle>> banning(const pg::Pool& db, std::string slug, UserId caller) {
  co_return co_await access::permitted(db, std::move(slug), caller, access::permissions::BAN_MEMBERS,
                                       "Requires BAN_MEMBERS permission");
}
// GET /api/v1/vantles/{slug}/bans
awaitable<AppResult<web::Streamed<BanResponse>>> list_bans(auth::AuthUser caller, pg::Pool db,
                                                           web::Path<std::string> slug) {
  DAVREL_CO_TRY_BIND(v, co_await banning(db, *slug, caller.user_id));
  DAVREL_CO_TRY_BIND(rows, co_await store::list_bans(db, v->id));
  co_return co_await web::stream_list(std::move(*rows));
}

// POST /api/v1/vantles/{slug}/bans/{user_id}
awaitable<AppResult<web::Created<MessageResponse>>> ban_user(auth::AuthUser caller, const app::AppState& state,
                                                             BanPath path, web::Json<CreateBanRequest> body) {
  // These names refer into path, which lives in the coroutine's frame, so they stay valid across
  // the awaits below.
  const auto& [slug, target] = *path;
  const auto& req = *body;
  const pg::Pool& db = state.db;
  DAVREL_CO_TRY_BIND(v, co_await banning(db, slug, caller.user_id));
  // The owner is tested before the caller: an owner who tries to ban themselves gets the 403, any
  // other caller who does so gets the 400.
  if (target == v->owner_id) co_return err(AppError::forbidden("Cannot ban the vantle owner"));
  if (target == caller.user_id) co_return err(AppError::bad_request("Cannot ban yourself"));
  if (!roles::rules::valid_ban_reason(req.reason)) co_return err(AppError::bad_request(roles::rules::kBanReasonRule));
  std::optional<Timestamp> expires_at;
  // Without expires_in_hours the ban is stored with no expiry time. With it, an empty result from
  // the rule means the hours are out of range, and the request is refused rather than stored
  // without an expiry.
  if (req.expires_in_hours) {
    expires_at = roles::rules::expiry_after_hours(now(), *req.expires_in_hours);
    if (!expires_at) co_return err(AppError::bad_request(roles::rules::kExpiryOutOfRange));
  }
  DAVREL_CO_TRY_BIND(banned, co_await store::ban(db, v->id, target, caller.user_id, req.reason, expires_at));
  // A false result means the user was banned already. Returning here keeps a repeated request from
  // publishing a second notice.
  if (!*banned) co_return err(AppError::conflict("User is already banned"));
  // The banned user's open connections stop receiving the vantle on this
  // notice, sent as soon as the ban is stored, so a failing grace-period
  // check below does not keep them listening. A failed publish changes
  // nothing already stored (it is logged).
  (void)realtime::publish(state.nats, realtime::subjects::system(v->id, "ban"),
                          realtime::system_notice(v->id, "member_banned",
                                                  {{"banned_by", caller.user_id.to_string()},
                                                   {"user_id", target.to_string()}}));
  // The membership's storage contribution has left the pool.
  DAVREL_CO_TRY(co_await state.check_storage(db, v->id));
  co_return web::Created{MessageResponse{"User banned"}};
}

// DELETE /api/v1/vantles/{slug}/bans/{user_id}
awaitable<AppResult<MessageResponse>> unban_user(auth::AuthUser caller, pg::Pool db, BanPath path) {
  const auto& [slug, target] = *path;
  DAVREL_CO_TRY_BIND(v, co_await banning(db, slug, caller.user_id));
  DAVREL_CO_TRY_BIND(lifted, co_await store::unban(db, v->id, target));
  // The count of bans lifted tells the cases apart: the first request to lift a ban gets 1 and
  // succeeds, a repeat gets 0 and a 404.
  if (*lifted == 0) co_return err(AppError::not_found("Ban not found"));
  co_return MessageResponse{"User unbanned"};
}

}  // namespace

// The placeholders fill each handler's web::Path in order, so {slug} must come before {user_id} to
// match BanPath.
void register_routes(const app::Groups& groups) {
  auto& s = groups.signed_in;
  s.get("/api/v1/vantles/{slug}/bans", DAVREL_HANDLER(bans::list_bans), list_bans_doc());
  s.post("/api/v1/vantles/{slug}/bans/{user_id}", DAVREL_HANDLER(bans::ban_user), ban_user_doc());
  s.delete_("/api/v1/vantles/{slug}/bans/{user_id}", DAVREL_HANDLER(bans::unban_user), unban_user_doc());
}

}  // namespace davrel::bans
