/*
 * Serves the role routes of a vantle. The handlers that act on an existing role first resolve the
 * slug and the role together through find_role, then pass the role's stored position to
 * require_role_management, and only then write through the store. Creation has no stored role, so
 * it checks the position and mask that were asked for. A step that fails ends the handler with its
 * error, so the order of the steps decides which error a caller sees. Listing looks up the vantle
 * and streams its roles without a permission check.
 */
#include "domains/roles/roles_routes.hpp"

#include <boost/asio/awaitable.hpp>

#include <algorithm>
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
#include "domains/access/access.hpp"

namespace davrel::roles {

using MessageResponse = web::MessageResponse;
using RolePath = web::Path<std::tuple<std::string, RoleId>>;
using AssignPath = web::Path<std::tuple<std::string, RoleId, UserId>>;

using boost::asio::awaitable;

namespace {
constexpr std::string_view kRoleNotFound = "Role not found";
constexpr std::string_view kTargetNotMember = "User is not a member of this vantle";

// The slug's vantle and the role in it; 404 for either.
struct Target {
  // The id comes from the resolved slug, and the handlers pass it on with the role id to keep
  // their writes inside this vantle.
  VantleId vantle;
  RoleHead role;
};
// The pool is taken by reference, which holds because each handler keeps its own pool object in
// its coroutine frame while it awaits this call. The slug is a copy, since it is moved onward.
awaitable<AppResult<Target>> find_role(const pg::Pool& db, std::string slug, RoleId role) {
  DAVREL_CO_TRY_BIND(v, co_await access::resolve_slug(db, std::move(slug)));
  DAVREL_CO_TRY_BIND(head, co_await store::role_head(db, role, v->id));
  // Empty means no row for this id in this vantle, so a role of another vantle gets the same 404
  // as one that does not exist. A database failure has already returned above.
  if (!*head) co_return err(AppError::not_found(kRoleNotFound));
  co_return Target{v->id, **head};
}
// GET /api/v1/vantles/{slug}/roles
awaitable<AppResult<web::Streamed<RoleResponse>>> list_roles(auth::AuthUser, pg::Pool db, web::Path<std::string> slug) {
  DAVREL_CO_TRY_BIND(v, co_await access::resolve_slug(db, *slug));
  DAVREL_CO_TRY_BIND(rows, co_await store::list_roles(db, v->id));
  co_return co_await web::stream_list(std::move(*rows));
}

// POST /api/v1/vantles/{slug}/roles
awaitable<AppResult<web::Created<RoleResponse>>> create_role(auth::AuthUser caller, pg::Pool db,
                                                             web::Path<std::string> slug,
                                                             web::Json<CreateRoleRequest> body) {
  const auto& req = *body;
  DAVREL_CO_TRY_BIND(v, co_await access::resolve_slug(db, *slug));
  // The limit counts bytes, not letters: 26 two-byte letters make 52 bytes and are refused. This
  // runs before the permission check, so a bad name is a 400 even for callers who may not manage
  // roles.
  if (!rules::valid_name(req.name, 50)) co_return err(AppError::bad_request(rules::kRoleNameRule));
  const auto position = req.position.value_or(0);
  const auto mask = req.permissions.value_or(0);
  // The new role must lie strictly below the caller's highest one, unless the caller holds
  // ADMINISTRATOR. With highest 5, position 4 passes and 5 does not; with the default 0, the
  // caller needs a role at 1 or above. A mask of 0 passes the grant test for anyone.
  DAVREL_CO_TRY(co_await rules::require_role_management(db, v->id, caller.user_id, position, mask));
  DAVREL_CO_TRY_BIND(id, co_await store::insert_role(db, v->id, req));
  // The answer is put together from the request and the new id, without reading the row back, so
  // the defaults used here and those of the insert have to agree. The insert statement sets no
  // badge_url, hence none is reported.
  co_return web::Created{RoleResponse{.id = *id,
                                      .vantle_id = v->id,
                                      .name = req.name,
                                      .color = req.color,
                                      .badge_url = std::nullopt,
                                      .permissions = mask,
                                      .position = position}};
}

// PATCH /api/v1/vantles/{slug}/roles/{role_id}
awaitable<AppResult<MessageResponse>> update_role(auth::AuthUser caller, pg::Pool db, RolePath path,
                                                  web::Json<UpdateRoleRequest> body) {
  const auto& [slug, role_id] = *path;
  const auto& req = *body;
  DAVREL_CO_TRY_BIND(t, co_await find_role(db, slug, role_id));
  // Moving a role needs reach over both its old and its new place.
  const auto position = std::max(t->role.position, req.position.value_or(t->role.position));
  // For a role at 3 moved to 7, or at 7 moved to 3, the position tested is 7, so the caller's
  // highest must be at least 8. Absent permissions leave the grant test out; when given, the whole
  // new mask is tested, including bits the role already had.
  DAVREL_CO_TRY(co_await rules::require_role_management(db, t->vantle, caller.user_id, position, req.permissions));
  DAVREL_CO_TRY_BIND(changed, co_await store::update_role(db, role_id, t->vantle, req));
  co_return MessageResponse{*changed ? "Role updated" : "No changes"};
}

// DELETE /api/v1/vantles/{slug}/roles/{role_id}
awaitable<AppResult<MessageResponse>> delete_role(auth::AuthUser caller, pg::Pool db, RolePath path) {
  const auto& [slug, role_id] = *path;
  DAVREL_CO_TRY_BIND(t, co_await find_role(db, slug, role_id));
  // Deleting hands out no permissions, so no mask is passed: position alone decides, even for a
  // role with bits the caller lacks.
  DAVREL_CO_TRY(co_await rules::require_role_management(db, t->vantle, caller.user_id, t->role.position));
  DAVREL_CO_TRY(co_await store::delete_role(db, role_id, t->vantle));
  co_return MessageResponse{"Role deleted"};
}

// POST /api/v1/vantles/{slug}/roles/{role_id}/assign/{user_id}
awaitable<AppResult<MessageResponse>> assign_role(auth::AuthUser caller, pg::Pool db, AssignPath path) {
  const auto& [slug, role_id, user] = *path;
  DAVREL_CO_TRY_BIND(t, co_await find_role(db, slug, role_id));
  // Assigning hands out everything in the role's stored mask, so a low position is not enough. A
  // role with mask 6 needs a caller who holds both bit 2 and bit 4, or ADMINISTRATOR.
  DAVREL_CO_TRY(
      co_await rules::require_role_management(db, t->vantle, caller.user_id, t->role.position, t->role.permissions));
  // Asked after the permission check, so a caller without the right gets a 403 whether or not the
  // user is a member.
  DAVREL_CO_TRY_BIND(member, co_await access::is_member(db, t->vantle, user));
  if (!*member) co_return err(AppError::not_found(kTargetNotMember));
  DAVREL_CO_TRY(co_await store::assign_role(db, t->vantle, user, role_id));
  co_return MessageResponse{"Role assigned"};
}

// DELETE /api/v1/vantles/{slug}/roles/{role_id}/assign/{user_id}
awaitable<AppResult<MessageResponse>> unassign_role(auth::AuthUser caller, pg::Pool db, AssignPath path) {
  const auto& [slug, role_id, user] = *path;
  DAVREL_CO_TRY_BIND(t, co_await find_role(db, slug, role_id));
  // The stored mask is tested here as well, although nothing is granted: whoever could not assign
  // this role cannot take it away either.
  DAVREL_CO_TRY(
      co_await rules::require_role_management(db, t->vantle, caller.user_id, t->role.position, t->role.permissions));
  DAVREL_CO_TRY(co_await store::unassign_role(db, t->vantle, user, role_id));
  co_return MessageResponse{"Role removed"};
}

}  // namespace

void register_routes(const app::Groups& groups) {
  // The path tuples list their types in the order of the placeholders here: slug, role, then user.
  // Keep the two in step when a path changes.
  auto& s = groups.signed_in;
  s.get("/api/v1/vantles/{slug}/roles", DAVREL_HANDLER(roles::list_roles), list_roles_doc());
  s.post("/api/v1/vantles/{slug}/roles", DAVREL_HANDLER(roles::create_role), create_role_doc());
  s.patch("/api/v1/vantles/{slug}/roles/{role_id}", DAVREL_HANDLER(roles::update_role), update_role_doc());
  s.delete_("/api/v1/vantles/{slug}/roles/{role_id}", DAVREL_HANDLER(roles::delete_role), delete_role_doc());
  s.post("/api/v1/vantles/{slug}/roles/{role_id}/assign/{user_id}", DAVREL_HANDLER(roles::assign_role),
         assign_role_doc());
  s.delete_("/api/v1/vantles/{slug}/roles/{role_id}/assign/{user_id}", DAVREL_HANDLER(roles::unassign_role),
            unassign_role_doc());
}

}  // namespace davrel::roles
