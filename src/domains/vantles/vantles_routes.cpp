/*
 * Answers the HTTP requests on vantles. Where the path has a slug, the handler first resolves it
 * and checks what the caller may do, then works through the store and answers a record, a stream
 * or a short message. A failed step ends the handler through DAVREL_CO_TRY or DAVREL_CO_TRY_BIND,
 * so the order of the steps decides which error a client sees. Kick, mute and unmute also publish
 * a realtime notice, after the write. The handlers keep no state between requests, and
 * register_routes binds them to their paths.
 */
#include "domains/vantles/vantles_routes.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "app/groups.hpp"
#include "app/state.hpp"
#include "common/paging.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"
#include "domains/accounts/caller.hpp"
#include "domains/realtime/events/events.hpp"
#include "domains/realtime/events/publish.hpp"
#include "domains/access/permissions.hpp"
#include "domains/access/access.hpp"
#include "domains/vantles/community.hpp"
#include "domains/vantles/mute.hpp"
#include "domains/vantles/records.hpp"
#include "domains/vantles/store.hpp"
#include "domains/vantles/templates.hpp"
#include "error/app_error.hpp"
#include "json/json.hpp"
#include "pg/pool.hpp"
#include "web/extract.hpp"
#include "web/reply.hpp"
#include "web/streamed.hpp"

namespace davrel::vantles {

using MessageResponse = web::MessageResponse;
// Path parameters of the member moderation routes: slug, target user.
using MemberPath = web::Path<std::tuple<std::string, UserId>>;

namespace perms = access::permissions;
using boost::asio::awaitable;

namespace {

// Used by check_target and by unmute_member, so the three moderation routes answer the same 404
// text.
constexpr std::string_view kNotMemberTargetText = "User is not a member of this vantle";
constexpr std::string_view kInvalidMuteText = "Invalid mute duration";
// Answered by the early look-up and by the outcome of the join itself, so a caller who loses a
// race gets the same 409.
constexpr std::string_view kAlreadyMemberText = "Already a member";

// The `system` realtime notice on "orvo.system.vantle.{vantle}.{action}".
// Published after the writes; a failed publish changes nothing (and is
// logged).
void publish_notice(const nats::Client& nats, VantleId vantle_id, std::string_view action, std::string_view event,
                    boost::json::object data) {
  (void)realtime::publish(nats, realtime::subjects::system(vantle_id, action),
                          realtime::system_notice(vantle_id, event, data));
}

// The checks kick and mute share after the permission test: not oneself,
// not the owner, a member.
awaitable<AppResult<void>> check_target(const pg::Pool& db, const access::Vantle& v, UserId caller, UserId target,
                                        std::string_view self_text, std::string_view owner_text) {
  // Self is tested before owner: an owner naming their own id gets the 400 with self_text, not the
  // 403 with owner_text.
  if (target == caller) co_return err(AppError::bad_request(self_text));
  if (v.owner_id == target) co_return err(AppError::forbidden(owner_text));
  // Membership comes last because it needs a query; the two tests above use values already at
  // hand.
  DAVREL_CO_TRY_BIND(member, co_await access::is_member(db, v.id, target));
  if (!*member) co_return err(AppError::not_found(kNotMemberTargetText));
  co_return AppResult<void>{};
}

}  // namespace

// ---- create

namespace {

// POST /api/v1/vantles
awaitable<AppResult<web::Created<VantleResponse>>> create_vantle(auth::AuthUser caller, pg::Pool db,
                                                                 web::Json<CreateVantleRequest> body) {
  auto& req = *body;
  // The three checks run before the first query, and the first to fail decides the text of the
  // 400.
  if (auto ok = community::validate_name(req.name); !ok) co_return err(AppError::bad_request(ok.error()));
  if (auto ok = community::validate_slug(req.slug); !ok) co_return err(AppError::bad_request(ok.error()));
  if (auto ok = community::validate_description(req.description); !ok)
    co_return err(AppError::bad_request(ok.error()));
  // An absent is_public means public. The resolved value goes to the store and into the answer, so
  // the two agree.
  const bool is_public = req.is_public.value_or(true);

  // These two look-ups give the usual duplicate its 409 before any write begins. Another request
  // can still take the slug after them; store::create then meets the unique violation and answers
  // with the same texts.
  DAVREL_CO_TRY_BIND(slug_taken, co_await store::slug_taken(db, req.slug));
  if (*slug_taken) co_return err(AppError::conflict(store::kSlugTakenText));
  // The slug, not req.name, is looked up among the names that users and vantles share, so this
  // handler does not refuse a display name that is already in use.
  DAVREL_CO_TRY_BIND(name_taken, co_await store::name_claimed(db, req.slug));
  if (*name_taken) co_return err(AppError::conflict(store::kNameTakenText));

  // "community" has no template of its own, so an absent vibe gets the fallback: text channels
  // "general" and "announcements", one voice channel "Lobby" and one file channel "shared".
  const auto& tmpl = templates::get_template(req.vibe.value_or("community"));
  DAVREL_CO_TRY_BIND(created, co_await store::create(db, req, is_public, caller.user_id, tmpl));
  // Built from the request without reading the row back; only the id and the creation time come
  // from the database. The member count is 1 because store::create also enters the owner's
  // membership.
  co_return web::Created{VantleResponse{.id = created->id,
                                        .name = req.name,
                                        .slug = req.slug,
                                        .description = req.description,
                                        .owner_id = caller.user_id,
                                        .icon_url = std::nullopt,
                                        .banner_url = std::nullopt,
                                        .is_public = is_public,
                                        .member_count = 1,
                                        .storage_used = 0,
                                        .created_at = created->created_at}};
}

// ---- reads

// GET /api/v1/vantles/discover (public)
awaitable<AppResult<web::Streamed<VantleResponse>>> discover_vantles(pg::Pool db, web::Query<DiscoverParams> query) {
  // The three list handlers take their window from kCommunityLists, so a change to its rules
  // affects all of them.
  auto w = paging::kCommunityLists.window(query->page, query->limit);
  // The search keeps its LIKE meaning (% and _ match as patterns); it travels
  // as a parameter, never as SQL.
  std::optional<std::string> pattern;
  // A search for "art" becomes "%art%" and matches anywhere in the text. An empty search becomes
  // "%%", which matches any text that is not null, and an absent one leaves the pattern without a
  // value.
  if (query->search) pattern = "%" + *query->search + "%";
  DAVREL_CO_TRY_BIND(rows, co_await store::discover(db, w, pattern));
  co_return co_await web::stream_list(std::move(*rows));
}

// GET /api/v1/vantles
awaitable<AppResult<web::Streamed<VantleResponse>>> list_my_vantles(auth::AuthUser caller, pg::Pool db,
                                                                    web::Query<PaginationParams> query) {
  // The signed-in caller decides whose vantles are listed; the query supplies only page and limit.
  DAVREL_CO_TRY_BIND(rows, co_await store::list_for_user(db, caller.user_id,
                                                         paging::kCommunityLists.window(query->page, query->limit)));
  co_return co_await web::stream_list(std::move(*rows));
}

// GET /api/v1/vantles/{slug}
awaitable<AppResult<VantleResponse>> get_vantle(auth::AuthUser caller, pg::Pool db, web::Path<std::string> slug) {
  // The result wraps an optional: a failed query is passed on by the macro, while an empty
  // optional, meaning no vantle has this slug, becomes the 404 below.
  DAVREL_CO_TRY_BIND(v, co_await store::find_by_slug(db, *slug));
  if (!*v) co_return err(AppError::not_found(access::kVantleNotFound));
  // Any signed-in caller may read a public vantle. For a private one the handler goes on only if
  // require_membership succeeds, and otherwise answers its error.
  if (!(*v)->is_public) {
    DAVREL_CO_TRY(co_await access::require_membership(db, (*v)->id, caller.user_id));
  }
  co_return std::move(**v);
}

// GET /api/v1/vantles/{slug}/members
awaitable<AppResult<web::Streamed<MemberResponse>>> list_members(auth::AuthUser caller, pg::Pool db,
                                                                 web::Path<std::string> slug,
                                                                 web::Query<PaginationParams> query) {
  auto w = paging::kCommunityLists.window(query->page, query->limit);
  // Unlike get_vantle, this does not look at is_public: member_of must succeed for public and
  // private vantles alike before the member query runs.
  DAVREL_CO_TRY_BIND(v, co_await access::member_of(db, *slug, caller.user_id));
  DAVREL_CO_TRY_BIND(rows, co_await store::members(db, v->id, w));
  co_return co_await web::stream_list(std::move(*rows));
}

// ---- update and delete

// PATCH /api/v1/vantles/{slug}
awaitable<AppResult<VantleResponse>> update_vantle(auth::AuthUser caller, pg::Pool db, web::Path<std::string> slug,
                                                   web::Json<UpdateVantleRequest> body) {
  // The permission is settled before the field checks below, so a caller without it gets that
  // refusal and not a 400 about the name or description.
  DAVREL_CO_TRY_BIND(v, co_await access::permitted(db, *slug, caller.user_id, perms::MANAGE_VANTLE));
  // A patch may leave the name out; only a given one has to pass the rule that create_vantle
  // applies.
  if (body->name) {
    if (auto ok = community::validate_name(*body->name); !ok) co_return err(AppError::bad_request(ok.error()));
  }
  if (auto ok = community::validate_description(body->description); !ok)
    co_return err(AppError::bad_request(ok.error()));
  DAVREL_CO_TRY(co_await store::update(db, v->id, *body));
  // Read back by id, since the request may hold only some of the fields. Update and read are
  // separate calls on the pool, so the answer can already show a later change by another request.
  DAVREL_CO_TRY_BIND(updated, co_await store::find_by_id(db, v->id));
  co_return std::move(*updated);
}

// DELETE /api/v1/vantles/{slug}
awaitable<AppResult<MessageResponse>> delete_vantle(auth::AuthUser caller, pg::Pool db, web::Path<std::string> slug) {
  DAVREL_CO_TRY_BIND(v, co_await access::resolve_slug(db, *slug));
  // Ownership is the test here, not a permission: a member who holds MANAGE_VANTLE is still
  // refused.
  if (v->owner_id != caller.user_id) co_return err(AppError::forbidden("Only the owner can delete a vantle"));
  // The store can still refuse: 404 if the vantle was deleted after the look-up above, 409 if
  // automod triggers of platform rules refer to it.
  DAVREL_CO_TRY(co_await store::remove(db, v->id));
  co_return MessageResponse{"Vantle deleted"};
}

// ---- join and leave

// POST /api/v1/vantles/{slug}/join
awaitable<AppResult<MessageResponse>> join_vantle(auth::AuthUser caller, pg::Pool db, web::Path<std::string> slug) {
  DAVREL_CO_TRY_BIND(target, co_await store::join_target(db, *slug));
  if (!*target) co_return err(AppError::not_found(access::kVantleNotFound));
  // The first star opens the result, the second the optional; id and is_public are copies that
  // stay valid over the awaits below.
  const auto [id, is_public] = **target;
  // Tested before ban and membership, so someone who already belongs to a private vantle gets this
  // 403 and not the 409.
  if (!is_public) co_return err(AppError::forbidden("This vantle is private \xE2\x80\x94 use an invite link"));
  DAVREL_CO_TRY_BIND(banned, co_await access::is_banned(db, id, caller.user_id));
  if (*banned) co_return err(AppError::forbidden("You are banned from this vantle"));
  DAVREL_CO_TRY_BIND(member, co_await access::is_member(db, id, caller.user_id));
  if (*member) co_return err(AppError::conflict(kAlreadyMemberText));
  // The ban is checked again inside the join's transaction, against a ban
  // committed since the look-up above.
  DAVREL_CO_TRY_BIND(joined, co_await store::join(db, id, caller.user_id));
  // The store reports these two cases as outcomes, not errors, so the macro lets them through and
  // both must be tested before the success message. already_member covers a membership added since
  // the look-up, as when the same user sends two joins at once.
  if (*joined == store::JoinOutcome::banned) co_return err(AppError::forbidden("You are banned from this vantle"));
  if (*joined == store::JoinOutcome::already_member) co_return err(AppError::conflict(kAlreadyMemberText));
  co_return MessageResponse{"Joined vantle"};
}

// POST /api/v1/vantles/{slug}/leave
awaitable<AppResult<MessageResponse>> leave_vantle(auth::AuthUser caller, pg::Pool db, access::StorageCheck check_storage,
                                                  web::Path<std::string> slug) {
  DAVREL_CO_TRY_BIND(v, co_await access::resolve_slug(db, *slug));
  // The owner is turned away before anything is removed, so leaving cannot part a vantle from the
  // owner its row names.
  if (v->owner_id == caller.user_id)
    co_return err(AppError::forbidden("Owner cannot leave \xE2\x80\x94 transfer ownership or delete the vantle"));
  // The storage check is handed to the store because it has to run after the removal, when the
  // departed member no longer counts towards the storage pool.
  DAVREL_CO_TRY(co_await store::remove_member(db, v->id, caller.user_id, check_storage));
  co_return MessageResponse{"Left vantle"};
}

// ---- kick, mute, unmute

// POST /api/v1/vantles/{slug}/kick/{user_id}
awaitable<AppResult<web::NoContent>> kick_member(auth::AuthUser caller, const app::AppState& state, MemberPath path) {
  // These names refer into path, which the coroutine holds by value, so they stay valid until the
  // handler ends. state is only a reference and must outlive each suspension.
  const auto& [slug, target] = *path;
  const pg::Pool& db = state.db;
  DAVREL_CO_TRY_BIND(v, co_await access::permitted(db, slug, caller.user_id, perms::KICK_MEMBERS));
  DAVREL_CO_TRY(
      co_await check_target(db, *v, caller.user_id, target, "Cannot kick yourself", "Cannot kick the vantle owner"));
  // Positions are read after check_target, so the target is known to be a member and not the owner
  // by now.
  DAVREL_CO_TRY_BIND(caller_pos, co_await perms::get_highest_role_position(db, v->id, caller.user_id));
  DAVREL_CO_TRY_BIND(target_pos, co_await perms::get_highest_role_position(db, v->id, target));
  // A higher position outranks a lower one, and equals may not kick each other: a caller at 5 can
  // kick a target at 4, but not one at 5 or 6. The owner is exempt, whatever positions the roles
  // give.
  if (*target_pos >= *caller_pos && caller.user_id != v->owner_id)
    co_return err(AppError::forbidden("Cannot kick a member with a higher or equal role"));
  DAVREL_CO_TRY(co_await store::remove_member(db, v->id, target, state.check_storage));
  // Reached only when remove_member succeeded, since its error would have ended the handler above.
  publish_notice(state.nats, v->id, "kick", "member_kicked",
                 {{"kicked_by", caller.user_id.to_string()}, {"user_id", target.to_string()}});
  co_return web::NoContent{};
}

// POST /api/v1/vantles/{slug}/mute/{user_id}
awaitable<AppResult<MessageResponse>> mute_member(auth::AuthUser caller, const app::AppState& state, MemberPath path,
                                                  web::Json<MuteRequest> body) {
  const auto& [slug, target] = *path;
  const pg::Pool& db = state.db;
  DAVREL_CO_TRY_BIND(v, co_await access::permitted(db, slug, caller.user_id, perms::MUTE_MEMBERS));
  DAVREL_CO_TRY(
      co_await check_target(db, *v, caller.user_id, target, "Cannot mute yourself", "Cannot mute the vantle owner"));
  // One value, stored and sent alike.
  auto until = mute::mute_end(now(), body->duration_minutes);
  // mute_end gives no value for a duration it refuses. The test comes after the permission and
  // target checks, so their errors take precedence, and before the write, so a refused duration
  // stores and publishes nothing.
  if (!until) co_return err(AppError::bad_request(kInvalidMuteText));
  DAVREL_CO_TRY(co_await store::mute(db, v->id, target, *until));
  publish_notice(state.nats, v->id, "mute", "member_muted",
                 {{"muted_by", caller.user_id.to_string()},
                  {"muted_until", mute::format_rfc3339(*until)},
                  {"user_id", target.to_string()}});
  co_return MessageResponse{"Member muted"};
}

// POST /api/v1/vantles/{slug}/unmute/{user_id}
awaitable<AppResult<MessageResponse>> unmute_member(auth::AuthUser caller, const app::AppState& state, MemberPath path) {
  const auto& [slug, target] = *path;
  const pg::Pool& db = state.db;
  DAVREL_CO_TRY_BIND(v, co_await access::permitted(db, slug, caller.user_id, perms::MUTE_MEMBERS));
  // Membership is the one test of the target; the self and owner refusals of check_target belong
  // to kick and mute.
  DAVREL_CO_TRY_BIND(member, co_await access::is_member(db, v->id, target));
  if (!*member) co_return err(AppError::not_found(kNotMemberTargetText));
  // The row count is dropped, so even a count of 0 leads to the notice and the success message.
  DAVREL_CO_TRY(co_await store::unmute(db, v->id, target));
  publish_notice(state.nats, v->id, "unmute", "member_unmuted",
                 {{"unmuted_by", caller.user_id.to_string()}, {"user_id", target.to_string()}});
  co_return MessageResponse{"Member unmuted"};
}

}  // namespace

// Pairs each path with its handler and its description. The eleven routes on signed_in have
// handlers that take an AuthUser; a new handler with that parameter belongs there too.
void register_routes(const app::Groups& groups) {
  auto& s = groups.signed_in;
  s.post("/api/v1/vantles", DAVREL_HANDLER(vantles::create_vantle), create_vantle_doc());
  s.get("/api/v1/vantles", DAVREL_HANDLER(vantles::list_my_vantles), list_my_vantles_doc());
  s.get("/api/v1/vantles/{slug}", DAVREL_HANDLER(vantles::get_vantle), get_vantle_doc());
  s.patch("/api/v1/vantles/{slug}", DAVREL_HANDLER(vantles::update_vantle), update_vantle_doc());
  s.delete_("/api/v1/vantles/{slug}", DAVREL_HANDLER(vantles::delete_vantle), delete_vantle_doc());
  s.post("/api/v1/vantles/{slug}/join", DAVREL_HANDLER(vantles::join_vantle), join_vantle_doc());
  s.post("/api/v1/vantles/{slug}/leave", DAVREL_HANDLER(vantles::leave_vantle), leave_vantle_doc());
  s.get("/api/v1/vantles/{slug}/members", DAVREL_HANDLER(vantles::list_members), list_members_doc());
  s.post("/api/v1/vantles/{slug}/kick/{user_id}", DAVREL_HANDLER(vantles::kick_member), kick_member_doc());
  s.post("/api/v1/vantles/{slug}/mute/{user_id}", DAVREL_HANDLER(vantles::mute_member), mute_member_doc());
  s.post("/api/v1/vantles/{slug}/unmute/{user_id}", DAVREL_HANDLER(vantles::unmute_member), unmute_member_doc());
  // "discover" also fits the {slug} pattern of the GET route above, so this route relies on the
  // router choosing the fixed path.
  groups.pub.get("/api/v1/vantles/discover", DAVREL_HANDLER(vantles::discover_vantles), discover_vantles_doc());
}

}  // namespace davrel::vantles
