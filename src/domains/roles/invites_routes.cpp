#include "domains/roles/invites_routes.hpp"

#include <utility>

#include "domains/access/permissions.hpp"
#include "domains/roles/rules.hpp"
#include "domains/roles/store.hpp"
#include "domains/access/access.hpp"

namespace davrel::invites {

using boost::asio::awaitable;
namespace store = roles::store;

namespace {
constexpr std::string_view kBanned = "You are banned from this vantle";
constexpr std::string_view kAlreadyMember = "Already a member";
constexpr std::string_view kUsedUp = "Invite has reached maximum uses";

awaitable<AppResult<access::Vantle>> inviting(const pg::Pool& db, std::string slug, UserId caller) {
  co_return co_await access::permitted(db, std::move(slug), caller, access::permissions::INVITE_MEMBERS,
                                       "Requires INVITE_MEMBERS permission");
}
}  // namespace

awaitable<AppResult<std::vector<InviteResponse>>> list_invites(auth::AuthUser caller, pg::Pool db,
                                                               web::Path<std::string> slug) {
  auto v = co_await inviting(db, *slug, caller.user_id);
  if (!v) co_return err(std::move(v).error());
  auto rows = co_await store::list_invites(db, v->id);
  if (!rows) co_return err(std::move(rows).error());
  co_return std::move(*rows);
}

awaitable<AppResult<web::Created<InviteResponse>>> create_invite(auth::AuthUser caller, pg::Pool db,
                                                                 web::Path<std::string> slug,
                                                                 web::Json<CreateInviteRequest> body) {
  const auto& req = *body;
  auto v = co_await inviting(db, *slug, caller.user_id);
  if (!v) co_return err(std::move(v).error());
  std::optional<Timestamp> expires_at;
  if (req.expires_in_hours) {
    expires_at = roles::rules::expiry_after_hours(now(), *req.expires_in_hours);
    if (!expires_at) co_return err(AppError::bad_request(std::string(roles::rules::kExpiryOutOfRange)));
  }
  auto created = co_await store::insert_invite(db, v->id, caller.user_id, req.max_uses, expires_at,
                                               &roles::rules::generate_invite_code);
  if (!created) co_return err(std::move(created).error());
  co_return web::Created{InviteResponse{.id = created->row.id,
                                        .vantle_id = v->id,
                                        .code = std::move(created->code),
                                        .created_by = caller.user_id,
                                        .uses = 0,
                                        .max_uses = req.max_uses,
                                        .expires_at = expires_at,
                                        .created_at = created->row.created_at}};
}

awaitable<AppResult<MessageResponse>> delete_invite(auth::AuthUser caller, pg::Pool db, InvitePath path) {
  const auto& [slug, invite] = *path;
  auto v = co_await inviting(db, slug, caller.user_id);
  if (!v) co_return err(std::move(v).error());
  auto deleted = co_await store::delete_invite(db, invite, v->id);
  if (!deleted) co_return err(std::move(deleted).error());
  if (*deleted == 0) co_return err(AppError::not_found("Invite not found"));
  co_return MessageResponse{"Invite deleted"};
}

awaitable<AppResult<InviteAcceptResponse>> accept_invite(auth::AuthUser caller, pg::Pool db,
                                                         web::Path<std::string> code) {
  auto invite = co_await store::invite_by_code(db, *code);
  if (!invite) co_return err(std::move(invite).error());
  if (!*invite) co_return err(AppError::not_found("Invite not found or expired"));
  const auto& inv = **invite;
  if (inv.expires_at && *inv.expires_at < now()) co_return err(AppError::forbidden("Invite has expired"));
  // The plain look-ups answer the usual cases in this order; the
  // transaction below checks the ban and the membership again.
  auto banned = co_await access::is_banned(db, inv.vantle_id, caller.user_id);
  if (!banned) co_return err(std::move(banned).error());
  if (*banned) co_return err(AppError::forbidden(std::string(kBanned)));
  auto member = co_await access::is_member(db, inv.vantle_id, caller.user_id);
  if (!member) co_return err(std::move(member).error());
  if (*member) co_return err(AppError::conflict(std::string(kAlreadyMember)));

  auto accepted = co_await store::accept_invite(db, inv.id, inv.vantle_id, caller.user_id);
  if (!accepted) co_return err(std::move(accepted).error());
  switch (*accepted) {
    case store::AcceptOutcome::banned: co_return err(AppError::forbidden(std::string(kBanned)));
    case store::AcceptOutcome::already_member: co_return err(AppError::conflict(std::string(kAlreadyMember)));
    case store::AcceptOutcome::used_up: co_return err(AppError::forbidden(std::string(kUsedUp)));
    case store::AcceptOutcome::joined: break;
  }
  auto slug = co_await store::vantle_slug(db, inv.vantle_id);
  if (!slug) co_return err(std::move(slug).error());
  co_return InviteAcceptResponse{"Joined vantle via invite", std::move(*slug)};
}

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
