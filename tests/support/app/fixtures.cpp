/*
 * Inserts the rows a route test begins with straight through the harness's database, past the
 * application's own routes. Vantle creation adds its members through `add_member`, and `grant`
 * builds its role through `role_row`, so later inserts depend on the ids that earlier ones return.
 */
#include "support/app/fixtures.hpp"

#include <atomic>

namespace davrel::test {

std::string RouteFixture::unique(const std::string& prefix) {
  // One counter serves all prefixes, so `unique("ann")` followed by `unique("bob")` can give ann1
  // and bob2. It is atomic so that threads may call this at the same time, and it starts over in a
  // new process.
  static std::atomic<int> n{0};
  return prefix + std::to_string(++n);
}

TestUser RouteFixture::user(const std::string& prefix, bool platform_admin) {
  return h().create_user(unique(prefix), platform_admin);
}

RouteFixture::Vantle RouteFixture::vantle(const TestUser& owner, const VantleRow& row) {
  const std::string slug = row.slug.empty() ? unique("v-") : row.slug;
  const auto& db = h().db();
  auto id = db.scalar(
      "INSERT INTO vantles (name, slug, owner_id, is_public, icon_url) VALUES ($1, $2, $3, $4, $5) RETURNING id",
      {row.name, slug, owner.id, row.is_public, row.icon_url ? SqlParam(*row.icon_url) : SqlParam(std::nullopt)});
  // The name is stored in lower case while the vantle row keeps the slug as given. Unlike the
  // insert in `create_user`, this one has no ON CONFLICT clause, so a clash is not passed over.
  if (row.claims_name)
    db.exec("INSERT INTO namespace (name, entity_type, entity_id) VALUES (lower($1), 'vantle', $2)", {slug, id});
  // An owner who joins here must not be listed in `row.members` too, or the same pair is inserted
  // twice.
  if (row.owner_joins) add_member(id, owner);
  for (const auto& m : row.members) add_member(id, m);
  return Vantle{id, slug};
}

RouteFixture::Vantle RouteFixture::vantle(const TestUser& owner) { return vantle(owner, VantleRow{}); }

void RouteFixture::add_member(const std::string& vantle_id, const TestUser& u, std::int64_t storage_contributed) {
  h().db().exec("INSERT INTO vantle_members (vantle_id, user_id, storage_contributed) VALUES ($1, $2, $3)",
                {vantle_id, u.id, storage_contributed});
}

std::string RouteFixture::role_row(const std::string& vantle_id, std::int64_t mask, int position,
                               const std::string& name) {
  return h().db().scalar("INSERT INTO roles (vantle_id, name, permissions, position) VALUES ($1, $2, $3, $4) RETURNING id",
                         {vantle_id, name, mask, position});
}

std::string RouteFixture::grant(const std::string& vantle_id, const TestUser& u, std::int64_t mask, int position) {
  // Each call makes a new role, so granting twice gives the user two roles and does not change the
  // first one's mask.
  auto id = role_row(vantle_id, mask, position);
  h().db().exec("INSERT INTO member_roles (vantle_id, user_id, role_id) VALUES ($1, $2, $3)", {vantle_id, u.id, id});
  return id;
}

std::string RouteFixture::file_vantle(const std::string& vantle_id, const std::string& name) {
  return h().db().scalar("INSERT INTO file_vantles (vantle_id, name) VALUES ($1, $2) RETURNING id", {vantle_id, name});
}

}  // namespace davrel::test
