#pragma once
// Typed data access for the role, section, invite and ban routes: each
// function runs the named statements of sql.hpp and answers records.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/time.hpp"
#include "domains/ids.hpp"
#include "domains/roles/ids.hpp"
#include "domains/roles/records.hpp"
#include "error/app_error.hpp"
#include "pg/pool.hpp"
#include "pg/stream.hpp"

namespace davrel::roles::store {

template <class T>
using PgResult = boost::asio::awaitable<Result<T, pg::Error>>;

// ---- roles
PgResult<pg::TypedStream<RoleResponse>> list_roles(const pg::Pool& db, VantleId vantle);
// The role's position and mask, when the role belongs to the vantle.
PgResult<std::optional<RoleHead>> role_head(const pg::Pool& db, RoleId role, VantleId vantle);
PgResult<RoleId> insert_role(const pg::Pool& db, VantleId vantle, const CreateRoleRequest& req);
// The given fields in declaration order; false when no field was given (and
// nothing ran).
PgResult<bool> update_role(const pg::Pool& db, RoleId role, VantleId vantle, const UpdateRoleRequest& req);
PgResult<std::uint64_t> delete_role(const pg::Pool& db, RoleId role, VantleId vantle);
PgResult<std::uint64_t> assign_role(const pg::Pool& db, VantleId vantle, UserId user, RoleId role);
PgResult<std::uint64_t> unassign_role(const pg::Pool& db, VantleId vantle, UserId user, RoleId role);

// ---- sections
PgResult<pg::TypedStream<sections::SectionResponse>> list_sections(const pg::Pool& db, VantleId vantle);
PgResult<SectionId> insert_section(const pg::Pool& db, VantleId vantle, const std::string& name, std::int32_t position);
PgResult<bool> section_exists(const pg::Pool& db, SectionId section, VantleId vantle);
// Runs nothing when no field was given.
PgResult<std::uint64_t> update_section(const pg::Pool& db, SectionId section, VantleId vantle,
                                       const sections::UpdateSectionRequest& req);
PgResult<sections::SectionResponse> section_by_id(const pg::Pool& db, SectionId section);
PgResult<std::uint64_t> delete_section(const pg::Pool& db, SectionId section, VantleId vantle);

// ---- invites
PgResult<pg::TypedStream<invites::InviteResponse>> list_invites(const pg::Pool& db, VantleId vantle);

struct InsertedInvite {
  InviteId id;
  Timestamp created_at;
};
BOOST_DESCRIBE_STRUCT(InsertedInvite, (), (id, created_at))
struct NewInvite {
  InsertedInvite row;
  std::string code;
};
// Draws a code with `generate` and inserts the invite; a code that some
// invite already holds is drawn again, at most three more times, before the
// unique violation is answered.
PgResult<NewInvite> insert_invite(const pg::Pool& db, VantleId vantle, UserId creator,
                                  std::optional<std::int32_t> max_uses, std::optional<Timestamp> expires_at,
                                  const std::function<std::string()>& generate);
PgResult<std::uint64_t> delete_invite(const pg::Pool& db, InviteId invite, VantleId vantle);
PgResult<std::optional<invites::InviteHead>> invite_by_code(const pg::Pool& db, const std::string& code);

enum class AcceptOutcome { joined, banned, already_member, used_up };
// The membership and the counted use, all or nothing; the ban is checked
// again inside, against a ban committed meanwhile.
PgResult<AcceptOutcome> accept_invite(const pg::Pool& db, InviteId invite, VantleId vantle, UserId user);
PgResult<std::string> vantle_slug(const pg::Pool& db, VantleId vantle);

// ---- bans
PgResult<pg::TypedStream<bans::BanResponse>> list_bans(const pg::Pool& db, VantleId vantle);
// The ban row, then the user's role assignments and membership in the
// vantle, in one transaction; false (nothing changed) when a ban row for
// the user exists already.
PgResult<bool> ban(const pg::Pool& db, VantleId vantle, UserId user, UserId by, const std::optional<std::string>& reason,
                   std::optional<Timestamp> expires_at);
PgResult<std::uint64_t> unban(const pg::Pool& db, VantleId vantle, UserId user);

}  // namespace davrel::roles::store
