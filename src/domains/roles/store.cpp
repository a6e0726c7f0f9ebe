/*
 * Runs the role, section, invite and ban statements against the pool and hands back typed rows,
 * counts or the database error. Most functions are one awaited statement; the two updates build
 * their SQL from the fields that are present, and accepting an invite and banning a user each run
 * several statements in one transaction. Those transactions signal a refusal as an error, because
 * an error is what makes them roll back, and the code after them turns the refusal into an
 * ordinary answer. A ban and a join meet on the lock of the vantle's row.
 */
#include "domains/roles/store.hpp"

#include "domains/roles/sql.hpp"
#include "domains/vantles/store.hpp"
#include "pg/set_list.hpp"
#include "pg/typed.hpp"

namespace davrel::roles::store {

using boost::asio::awaitable;

namespace {
// Held by a ban until it commits; joins hold the same row in share mode
// (vantles::store::join_unless_banned), so the two never interleave.
constexpr std::string_view kLockVantleForBan = "SELECT 1 FROM vantles WHERE id = $1 FOR NO KEY UPDATE";
// A fresh code is drawn this many more times after a collision.
constexpr int kCodeRedraws = 3;
}  // namespace

// ---- roles

PgResult<pg::TypedStream<RoleResponse>> list_roles(const pg::Pool& db, VantleId vantle) {
  co_return co_await pg::stream_all<RoleResponse>(db, sql::kListRoles, vantle);
}

PgResult<std::optional<RoleHead>> role_head(const pg::Pool& db, RoleId role, VantleId vantle) {
  co_return co_await pg::fetch_opt<RoleHead>(db, sql::kRoleHead, role, vantle);
}

PgResult<RoleId> insert_role(const pg::Pool& db, VantleId vantle, const CreateRoleRequest& req) {
  // A request without permissions or position stores 0 for either, so a new role grants nothing
  // unless the caller says so.
  co_return co_await pg::scalar<RoleId>(db, sql::kInsertRole, vantle, req.name, req.color,
                                        req.permissions.value_or(0), req.position.value_or(0));
}

PgResult<bool> update_role(const pg::Pool& db, RoleId role, VantleId vantle, const UpdateRoleRequest& req) {
  // The keys go in first and in this order, because the WHERE text below names them $1 and $2.
  pg::SetList set(role, vantle);
  set.set_if("name", req.name);
  set.set_if("color", req.color);
  set.set_if("permissions", req.permissions);
  set.set_if("position", req.position);
  // An UPDATE with no assignments is not valid SQL, so the empty case must leave before the
  // statement is built.
  if (set.empty()) co_return false;
  auto r = co_await db.execute(set.update("roles", "WHERE id = $1 AND vantle_id = $2"));
  if (!r) co_return unexpected(std::move(r).error());
  // True says that the statement ran, not that a row matched; the row count is dropped here.
  co_return true;
}

PgResult<std::uint64_t> delete_role(const pg::Pool& db, RoleId role, VantleId vantle) {
  co_return co_await db.execute(sql::kDeleteRole, role, vantle);
}

PgResult<std::uint64_t> assign_role(const pg::Pool& db, VantleId vantle, UserId user, RoleId role) {
  co_return co_await db.execute(sql::kAssignRole, vantle, user, role);
}

PgResult<std::uint64_t> unassign_role(const pg::Pool& db, VantleId vantle, UserId user, RoleId role) {
  co_return co_await db.execute(sql::kUnassignRole, vantle, user, role);
}

// ---- sections

PgResult<pg::TypedStream<sections::SectionResponse>> list_sections(const pg::Pool& db, VantleId vantle) {
  co_return co_await pg::stream_all<sections::SectionResponse>(db, sql::kListSections, vantle);
}

PgResult<SectionId> insert_section(const pg::Pool& db, VantleId vantle, const std::string& name,
                                   std::int32_t position) {
  co_return co_await pg::scalar<SectionId>(db, sql::kInsertSection, vantle, name, position);
}

PgResult<bool> section_exists(const pg::Pool& db, SectionId section, VantleId vantle) {
  co_return co_await pg::exists(db, sql::kSectionExists, section, vantle);
}

PgResult<std::uint64_t> update_section(const pg::Pool& db, SectionId section, VantleId vantle,
                                       const sections::UpdateSectionRequest& req) {
  pg::SetList set(section, vantle);
  set.set_if("name", req.name);
  set.set_if("position", req.position);
  // The same 0 is answered when the statement runs and matches no row, so the count alone does not
  // tell the two apart.
  if (set.empty()) co_return 0;
  co_return co_await db.execute(set.update("sections", "WHERE id = $1 AND vantle_id = $2"));
}

PgResult<sections::SectionResponse> section_by_id(const pg::Pool& db, SectionId section) {
  // Only the section's id is bound; section_exists is the query that also takes the vantle.
  co_return co_await pg::fetch_one<sections::SectionResponse>(db, sql::kSectionById, section);
}

PgResult<std::uint64_t> delete_section(const pg::Pool& db, SectionId section, VantleId vantle) {
  co_return co_await db.execute(sql::kDeleteSection, section, vantle);
}

// ---- invites

PgResult<pg::TypedStream<invites::InviteResponse>> list_invites(const pg::Pool& db, VantleId vantle) {
  co_return co_await pg::stream_all<invites::InviteResponse>(db, sql::kListInvites, vantle);
}

PgResult<NewInvite> insert_invite(const pg::Pool& db, VantleId vantle, UserId creator,
                                  std::optional<std::int32_t> max_uses, std::optional<Timestamp> expires_at,
                                  const std::function<std::string()>& generate) {
  // The loop ends only through its returns: attempts 0 to 3 make four draws in all, the first one
  // and three redraws.
  for (int attempt = 0;; ++attempt) {
    auto code = generate();
    // Each try is a statement of its own on the pool. Inside one transaction PostgreSQL would
    // reject every statement after the first violation, and a redraw could not succeed.
    auto row = co_await pg::fetch_one<InsertedInvite>(db, sql::kInsertInvite, vantle, code, creator, max_uses,
                                                      expires_at);
    // The code is moved out only after the insert has succeeded.
    if (row) co_return NewInvite{*row, std::move(code)};
    // An error other than a unique violation is answered at once, since another code would not
    // cure it.
    if (!row.error().is_unique_violation() || attempt == kCodeRedraws) co_return unexpected(std::move(row).error());
  }
}

PgResult<std::uint64_t> delete_invite(const pg::Pool& db, InviteId invite, VantleId vantle) {
  co_return co_await db.execute(sql::kDeleteInvite, invite, vantle);
}

PgResult<std::optional<invites::InviteHead>> invite_by_code(const pg::Pool& db, const std::string& code) {
  co_return co_await pg::fetch_opt<invites::InviteHead>(db, sql::kInviteByCode, code);
}

namespace {
// Carries a refusal out of the transaction, which it rolls back.
struct Refused {
  AcceptOutcome outcome;
  // Set when a statement failed, and then it outranks the outcome, which that constructor fills
  // with joined merely to have a value.
  std::optional<pg::Error> failure;
  explicit Refused(pg::Error e) : outcome(AcceptOutcome::joined), failure(std::move(e)) {}
  explicit Refused(AcceptOutcome o) : outcome(o) {}
};
}  // namespace

PgResult<AcceptOutcome> accept_invite(const pg::Pool& db, InviteId invite, VantleId vantle, UserId user) {
  auto r = co_await db.transaction([&](pg::Connection& c) -> awaitable<Result<AcceptOutcome, Refused>> {
    // The join comes before the count, so a banned user or an existing member uses up nothing.
    auto joined = co_await vantles::store::join_unless_banned(c, vantle, user);
    if (!joined) co_return unexpected(Refused(std::move(joined).error()));
    if (*joined == vantles::store::JoinOutcome::banned) co_return unexpected(Refused(AcceptOutcome::banned));
    if (*joined == vantles::store::JoinOutcome::already_member)
      co_return unexpected(Refused(AcceptOutcome::already_member));
    auto counted = co_await pg::scalar_opt<InviteId>(c, sql::kCountInviteUse, invite);
    if (!counted) co_return unexpected(Refused(std::move(counted).error()));
    // No row back means that the use was not counted; answering an error here also undoes the
    // membership just added.
    if (!*counted) co_return unexpected(Refused(AcceptOutcome::used_up));
    co_return AcceptOutcome::joined;
  });
  if (r) co_return *r;
  // The failure has to be looked at before the outcome, or a database error would be reported as
  // joined.
  if (r.error().failure) co_return unexpected(std::move(*r.error().failure));
  co_return r.error().outcome;
}

PgResult<std::string> vantle_slug(const pg::Pool& db, VantleId vantle) {
  co_return co_await pg::scalar<std::string>(db, sql::kVantleSlug, vantle);
}

// ---- bans

PgResult<pg::TypedStream<bans::BanResponse>> list_bans(const pg::Pool& db, VantleId vantle) {
  co_return co_await pg::stream_all<bans::BanResponse>(db, sql::kListBans, vantle);
}

namespace {
// An empty failure means that a ban row was there already; a filled one carries a database error.
struct AlreadyBanned {
  std::optional<pg::Error> failure;
  AlreadyBanned() = default;
  explicit AlreadyBanned(pg::Error e) : failure(std::move(e)) {}
};
}  // namespace

PgResult<bool> ban(const pg::Pool& db, VantleId vantle, UserId user, UserId by, const std::optional<std::string>& reason,
                   std::optional<Timestamp> expires_at) {
  auto r = co_await db.transaction([&](pg::Connection& c) -> awaitable<Result<bool, AlreadyBanned>> {
    // The lock must come first. A join under way is waited for, so its membership is visible to
    // the delete below, and a later join waits until the ban has committed.
    if (auto l = co_await c.execute(kLockVantleForBan, vantle); !l) co_return unexpected(AlreadyBanned(l.error()));
    auto inserted = co_await c.execute(sql::kInsertBan, vantle, user, by, reason, expires_at);
    if (!inserted) co_return unexpected(AlreadyBanned(inserted.error()));
    // Zero inserted rows is the existing ban; leaving here keeps the deletes from running.
    if (*inserted == 0) co_return unexpected(AlreadyBanned());
    if (auto d = co_await c.execute(sql::kDeleteMemberRoles, vantle, user); !d)
      co_return unexpected(AlreadyBanned(d.error()));
    if (auto d = co_await c.execute(sql::kDeleteMembership, vantle, user); !d)
      co_return unexpected(AlreadyBanned(d.error()));
    co_return true;
  });
  if (r) co_return true;
  if (r.error().failure) co_return unexpected(std::move(*r.error().failure));
  co_return false;
}

PgResult<std::uint64_t> unban(const pg::Pool& db, VantleId vantle, UserId user) {
  co_return co_await db.execute(sql::kDeleteBan, vantle, user);
}

}  // namespace davrel::roles::store
