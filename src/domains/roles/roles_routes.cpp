#include "domains/roles/roles_routes.hpp"

#include <algorithm>
#include <utility>

#include "domains/roles/rules.hpp"
#include "domains/roles/store.hpp"
#include "domains/access/access.hpp"

namespace davrel::roles {

using boost::asio::awaitable;

namespace {
constexpr std::string_view kRoleNotFound = "Role not found";
constexpr std::string_view kTargetNotMember = "User is not a member of this vantle";

// The slug's vantle and the role in it; 404 for either.
struct Target {
  VantleId vantle;
  RoleHead role;
};
awaitable<AppResult<Target>> find_role(const pg::Pool& db, std::string slug, RoleId role) {
  auto v = co_await access::resolve_slug(db, std::move(slug));
  if (!v) co_return err(std::move(v).error());
  auto head = co_await store::role_head(db, role, v->id);
  if (!head) co_return err(std::move(head).error());
  if (!*head) co_return err(AppError::not_found(std::string(kRoleNotFound)));
  co_return Target{v->id, **head};
}
}  // namespace

awaitable<AppResult<std::vector<RoleResponse>>> list_roles(auth::AuthUser, pg::Pool db, web::Path<std::string> slug) {
  auto v = co_await access::resolve_slug(db, *slug);
  if (!v) co_return err(std::move(v).error());
  auto rows = co_await store::list_roles(db, v->id);
  if (!rows) co_return err(std::move(rows).error());
  co_return std::move(*rows);
}

awaitable<AppResult<web::Created<RoleResponse>>> create_role(auth::AuthUser caller, pg::Pool db,
                                                             web::Path<std::string> slug,
                                                             web::Json<CreateRoleRequest> body) {
  const auto& req = *body;
  auto v = co_await access::resolve_slug(db, *slug);
  if (!v) co_return err(std::move(v).error());
  if (!rules::valid_name(req.name, 50)) co_return err(AppError::bad_request(std::string(rules::kRoleNameRule)));
  const auto position = req.position.value_or(0);
  const auto mask = req.permissions.value_or(0);
  if (auto ok = co_await rules::require_role_management(db, v->id, caller.user_id, position, mask); !ok)
    co_return err(std::move(ok).error());
  auto id = co_await store::insert_role(db, v->id, req);
  if (!id) co_return err(std::move(id).error());
  co_return web::Created{RoleResponse{.id = *id,
                                      .vantle_id = v->id,
                                      .name = req.name,
                                      .color = req.color,
                                      .badge_url = std::nullopt,
                                      .permissions = mask,
                                      .position = position}};
}

awaitable<AppResult<MessageResponse>> update_role(auth::AuthUser caller, pg::Pool db, RolePath path,
                                                  web::Json<UpdateRoleRequest> body) {
  const auto& [slug, role_id] = *path;
  const auto& req = *body;
  auto t = co_await find_role(db, slug, role_id);
  if (!t) co_return err(std::move(t).error());
  // Moving a role needs reach over both its old and its new place.
  const auto position = std::max(t->role.position, req.position.value_or(t->role.position));
  if (auto ok = co_await rules::require_role_management(db, t->vantle, caller.user_id, position, req.permissions); !ok)
    co_return err(std::move(ok).error());
  auto changed = co_await store::update_role(db, role_id, t->vantle, req);
  if (!changed) co_return err(std::move(changed).error());
  co_return MessageResponse{*changed ? "Role updated" : "No changes"};
}

awaitable<AppResult<MessageResponse>> delete_role(auth::AuthUser caller, pg::Pool db, RolePath path) {
  const auto& [slug, role_id] = *path;
  auto t = co_await find_role(db, slug, role_id);
  if (!t) co_return err(std::move(t).error());
  if (auto ok = co_await rules::require_role_management(db, t->vantle, caller.user_id, t->role.position); !ok)
    co_return err(std::move(ok).error());
  if (auto r = co_await store::delete_role(db, role_id, t->vantle); !r) co_return err(std::move(r).error());
  co_return MessageResponse{"Role deleted"};
}

awaitable<AppResult<MessageResponse>> assign_role(auth::AuthUser caller, pg::Pool db, AssignPath path) {
  const auto& [slug, role_id, user] = *path;
  auto t = co_await find_role(db, slug, role_id);
  if (!t) co_return err(std::move(t).error());
  if (auto ok = co_await rules::require_role_management(db, t->vantle, caller.user_id, t->role.position,
                                                        t->role.permissions);
      !ok)
    co_return err(std::move(ok).error());
  auto member = co_await access::is_member(db, t->vantle, user);
  if (!member) co_return err(std::move(member).error());
  if (!*member) co_return err(AppError::not_found(std::string(kTargetNotMember)));
  if (auto r = co_await store::assign_role(db, t->vantle, user, role_id); !r) co_return err(std::move(r).error());
  co_return MessageResponse{"Role assigned"};
}

awaitable<AppResult<MessageResponse>> unassign_role(auth::AuthUser caller, pg::Pool db, AssignPath path) {
  const auto& [slug, role_id, user] = *path;
  auto t = co_await find_role(db, slug, role_id);
  if (!t) co_return err(std::move(t).error());
  if (auto ok = co_await rules::require_role_management(db, t->vantle, caller.user_id, t->role.position,
                                                        t->role.permissions);
      !ok)
    co_return err(std::move(ok).error());
  if (auto r = co_await store::unassign_role(db, t->vantle, user, role_id); !r) co_return err(std::move(r).error());
  co_return MessageResponse{"Role removed"};
}

void register_routes(const app::Groups& groups) {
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
