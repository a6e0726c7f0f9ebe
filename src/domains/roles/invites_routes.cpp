/*
 * Serves a vantle's invites and lets a signed-in user join through a code. Listing, creating and
 * deleting go through one shared step that resolves the slug and demands INVITE_MEMBERS. Accepting
 * needs no such permission: the code finds the invite, and the invite names the vantle. Accepting
 * tests expiry, ban and membership first, then leaves the final decision to the store, whose
 * outcome is turned into the reply.
 */
#include "domains/roles/invites_routes.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <tuple>
#include <utility>
#include <vector>
#include "domains/access/permissions.hpp"
#include "domains/access/access.hpp"

#include "app/groups.hpp"
#include "domains/accounts/caller.hpp"
#include "domains/roles/records.hpp"
#include "domains/roles/rules.hpp"
#include "domains/roles/store.hpp"
#include "error/app_error.hpp"
#include "pg/pool.hpp"
#include "web/extract.hpp"
#include "web/reply.hpp"
#include "web/streamed.hpp"

namespace davrel::invites {

using MessageResponse = web::MessageResponse;
using InvitePath = web::Path<std::tuple<std::string, InviteId>>;

using boost::asio::awaitable;
namespace store = roles::store;

namespace {
// The ban and membership texts are each used twice in accept_invite, by the early look-up and by
// the store's outcome, so a caller reads the same answer whichever of them catches the case.
constexpr std::string_view kBanned = "You are banned from this vantle";
constexpr std::string_view kAlreadyMember = "Already a member";
constexpr std::string_view kUsedUp = "Invite has reached maximum uses";

// Yields the vantle only to a caller who holds INVITE_MEMBERS. The handlers then pass its id to
// the store, so the permission checked and the invites touched belong to the same vantle.
awaitable<AppResult<access::Vantle>> inviting(const pg::Pool& db, std::string slug, UserId caller) {
  co_return co_await access::permitted(db, std::move(slug), caller, access::permissions::INVITE_MEMBERS,
                                       "Requires INVITE_MEMBERS permission");
}
// GET /api/v1/vantles/{slug}/invites
awaitable<AppResult<web::Streamed<InviteResponse>>> list_invites(auth::AuthUser caller, pg::Pool db,
                                                                 web::Path<std::string> slug) {
  DAVREL_CO_TRY_BIND(v, co_await inviting(db, *slug, caller.user_id));
  DAVREL_CO_TRY_BIND(rows, co_await store::list_invites(db, v->id));
  co_return co_await web::stream_list(std::move(*rows));
}

// POST /api/v1/vantles/{slug}/invites
awaitable<AppResult<web::Created<InviteResponse>>> create_invite(auth::AuthUser caller, pg::Pool db,
                                                                 web::Path<std::string> slug,
                                                                 web::Json<CreateInviteRequest> body) {
  const auto& req = *body;
  DAVREL_CO_TRY_BIND(v, co_await inviting(db, *slug, caller.user_id));
  std::optional<Timestamp> expires_at;
  // No expires_in_hours leaves the invite without an expiry time. An empty result from the rule
  // means the hours are out of range and ends the request before anything is inserted.
  if (req.expires_in_hours) {
    expires_at = roles::rules::expiry_after_hours(now(), *req.expires_in_hours);
    if (!expires_at) co_return err(AppError::bad_request(roles::rules::kExpiryOutOfRange));
  }
  // The store is handed the generator, not a finished code, so the code in use is known only from
  // its result.
  DAVREL_CO_TRY_BIND(created, co_await store::insert_invite(db, v->id, caller.user_id, req.max_uses, expires_at,
                                                            &roles::rules::generate_invite_code));
  // Built without reading the invite back: the id, code and creation time come from the insert,
  // the rest from the request. A new invite starts at 0 uses. Moving the code out leaves
  // created->row intact for created_at.
  co_return web::Created{InviteResponse{.id = created->row.id,
                                        .vantle_id = v->id,
                                        .code = std::move(created->code),
                                        .created_by = caller.user_id,
                                        .uses = 0,
                                        .max_uses = req.max_uses,
                                        .expires_at = expires_at,
                                        .created_at = created->row.created_at}};
}

// DELETE /api/v1/vantles/{slug}/invites/{invite_id}
awaitable<AppResult<MessageResponse>> delete_invite(auth::AuthUser caller, pg::Pool db, InvitePath path) {
  const auto& [slug, invite] = *path;
  DAVREL_CO_TRY_BIND(v, co_await inviting(db, slug, caller.user_id));
  // The vantle's id goes along with the invite's, because the permission was checked for that
  // vantle only.
  DAVREL_CO_TRY_BIND(deleted, co_await store::delete_invite(db, invite, v->id));
  if (*deleted == 0) co_return err(AppError::not_found("Invite not found"));
  co_return MessageResponse{"Invite deleted"};
}

// POST /api/v1/invites/{code}
awaitable<AppResult<InviteAcceptResponse>> accept_invite(auth::AuthUser caller, pg::Pool db,
                                                         web::Path<std::string> code) {
  DAVREL_CO_TRY_BIND(invite, co_await store::invite_by_code(db, *code));
  // Two layers: *invite is the optional row, empty when the code finds nothing, and **invite is
  // the row itself. The reference inv points into invite, which must stay unmoved until the end.
  if (!*invite) co_return err(AppError::not_found("Invite not found or expired"));
  const auto& inv = **invite;
  // An invite without an expiry time passes. The comparison is strict, so one that expires exactly
  // now is still accepted.
  if (inv.expires_at && *inv.expires_at < now()) co_return err(AppError::forbidden("Invite has expired"));
  // The plain look-ups answer the usual cases in this order; the
  // transaction below checks the ban and the membership again.
  DAVREL_CO_TRY_BIND(banned, co_await access::is_banned(db, inv.vantle_id, caller.user_id));
  // The ban is tested before the membership, so a user to whom both apply is told of the ban.
  if (*banned) co_return err(AppError::forbidden(kBanned));
  DAVREL_CO_TRY_BIND(member, co_await access::is_member(db, inv.vantle_id, caller.user_id));
  if (*member) co_return err(AppError::conflict(kAlreadyMember));

  DAVREL_CO_TRY_BIND(accepted, co_await store::accept_invite(db, inv.id, inv.vantle_id, caller.user_id));
  // This outcome is the one that counts, since a ban, a join or another use of the invite may have
  // come after the look-ups. The use limit is answered only here: no earlier step in this handler
  // tests it. Only joined leaves the switch and goes on to the reply.
  switch (*accepted) {
    case store::AcceptOutcome::banned: co_return err(AppError::forbidden(kBanned));
    case store::AcceptOutcome::already_member: co_return err(AppError::conflict(kAlreadyMember));
    case store::AcceptOutcome::used_up: co_return err(AppError::forbidden(kUsedUp));
    case store::AcceptOutcome::joined: break;
  }
  // The caller knew just the code, so the reply carries the slug they need to address the vantle's
  // other routes.
  DAVREL_CO_TRY_BIND(slug, co_await store::vantle_slug(db, inv.vantle_id));
  co_return InviteAcceptResponse{"Joined vantle via invite", std::move(*slug)};
}

}  // namespace

// All four routes sit in the signed-in group, including the accepting one, because the handlers
// need a caller to check or to add.
void register_routes(const app::Groups& groups) {
  auto& s = groups.signed_in;
  s.get("/api/v1/vantles/{slug}/invites", DAVREL_HANDLER(invites::list_invites), list_invites_doc());
  s.post("/api/v1/vantles/{slug}/invites", DAVREL_HANDLER(invites::create_invite), create_invite_doc());
  s.delete_("/api/v1/vantles/{slug}/invites/{invite_id}", DAVREL_HANDLER(invites::delete_invite),
            delete_invite_doc());
  // The code admits whoever holds it: it stays out of the request log.
  s.post("/api/v1/invites/{code}", DAVREL_HANDLER(invites::accept_invite), accept_invite_doc(),
         web::Secrets{.path = {"code"}});
}

}  // namespace davrel::invites
