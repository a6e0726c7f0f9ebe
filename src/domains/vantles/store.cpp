/*
 * Runs the vantle statements: plain reads and single updates go straight to the pool, while
 * creating, deleting, joining and leaving each group their steps in one transaction. Slugs live in
 * two places, the vantle row and the shared name claims, so create and remove change both
 * together. Joining and deleting first lock the vantle row, and what they read afterwards counts
 * only while that lock is held. Arguments are taken by reference into coroutines, so they must
 * outlive the awaited call.
 */
#include "domains/vantles/store.hpp"

#include "domains/access/access.hpp"
#include "domains/names/claims.hpp"
#include "domains/vantles/sql.hpp"
#include "pg/typed.hpp"

namespace davrel::vantles::store {

using boost::asio::awaitable;

namespace {
constexpr std::string_view kForeignKeyViolation = "23503";

// Turns a unique violation into a conflict carrying the given text and passes other errors on. An
// earlier slug_taken or name_claimed answer may be stale by the time of the insert, so the
// constraint has the last word between two concurrent creations.
AppError taken_or(pg::Error e, std::string_view taken_text) {
  if (e.is_unique_violation()) return AppError::conflict(taken_text);
  return AppError(std::move(e));
}
}  // namespace

// The pattern is bound to ILIKE as it stands, so any wildcards must already be in it. It comes
// last because both statements share $1 and $2 for limit and offset.
PgResult discover(const pg::Pool& db, paging::Window w, const std::optional<std::string>& pattern) {
  if (pattern) co_return co_await pg::stream_all<VantleResponse>(db, sql::kDiscoverSearch, w.limit, w.offset, *pattern);
  co_return co_await pg::stream_all<VantleResponse>(db, sql::kDiscover, w.limit, w.offset);
}

PgResult list_for_user(const pg::Pool& db, UserId user, paging::Window w) {
  co_return co_await pg::stream_all<VantleResponse>(db, sql::kMyVantles, user, w.limit, w.offset);
}

awaitable<Result<std::optional<VantleResponse>, pg::Error>> find_by_slug(const pg::Pool& db, const std::string& slug) {
  co_return co_await pg::fetch_opt<VantleResponse>(db, sql::kVantleBySlug, slug);
}

awaitable<Result<VantleResponse, pg::Error>> find_by_id(const pg::Pool& db, VantleId id) {
  co_return co_await pg::fetch_one<VantleResponse>(db, sql::kVantleById, id);
}

awaitable<Result<pg::TypedStream<MemberResponse>, pg::Error>> members(const pg::Pool& db, VantleId vantle,
                                                                      paging::Window w) {
  co_return co_await pg::stream_all<MemberResponse>(db, sql::kMembers, vantle, w.limit, w.offset);
}

awaitable<Result<bool, pg::Error>> slug_taken(const pg::Pool& db, const std::string& slug) {
  co_return co_await pg::exists(db, sql::kSlugExists, slug);
}

awaitable<Result<bool, pg::Error>> name_claimed(const pg::Pool& db, const std::string& name) {
  co_return co_await names::is_claimed(db, name);
}

// The caller settles the defaults beforehand: is_public and tmpl are used here, while the
// request's own is_public and vibe are not read.
awaitable<AppResult<Created>> create(const pg::Pool& db, const CreateVantleRequest& req, bool is_public, UserId owner,
                                     const templates::VantleTemplate& tmpl) {
  co_return co_await db.transaction([&](pg::Connection& c) -> awaitable<AppResult<Created>> {
    auto created =
        co_await pg::fetch_one<Created>(c, sql::kInsertVantle, req.name, req.slug, req.description, owner, is_public);
    if (!created) co_return err(taken_or(std::move(created).error(), kSlugTakenText));
    // The claim records the new row's id as holder, so it can only follow the insert. A username
    // may hold the name even when no vantle has the slug, hence the different conflict text.
    if (auto r = co_await names::claim(c, req.slug, names::Holder::vantle, created->id.uuid()); !r)
      co_return err(taken_or(std::move(r).error(), kNameTakenText));
    // The owner joins at the vantle's own created_at, so both times are equal.
    DAVREL_CO_TRY(co_await c.execute(sql::kInsertOwner, created->id, owner, created->created_at));
    const std::pair<std::string_view, const std::vector<std::string_view>*> kinds[] = {
        {sql::kInsertTextVantle, &tmpl.text_vantle_names},
        {sql::kInsertVoiceVantle, &tmpl.voice_vantle_names},
        {sql::kInsertFileVantle, &tmpl.file_vantle_names}};
    for (const auto& [statement, names] : kinds) {
      // Positions restart at 0 for each kind: two text names get 0 and 1, and the first voice name
      // gets 0 again.
      for (std::size_t i = 0; i < names->size(); ++i) {
        DAVREL_CO_TRY(co_await c.execute(statement, created->id, (*names)[i], static_cast<std::int32_t>(i)));
      }
    }
    co_return *created;
  });
}

// A field without a value keeps its column, so a description can be replaced by an empty string
// but not set back to NULL. The result is the number of rows changed, 0 when the id is unknown.
awaitable<Result<std::uint64_t, pg::Error>> update(const pg::Pool& db, VantleId id, const UpdateVantleRequest& req) {
  co_return co_await db.execute(sql::kUpdateVantle, id, req.name, req.description, req.is_public);
}

// Needs a transaction in which the caller already holds the vantle row's lock. It leaves the name
// claim alone; remove releases that first.
awaitable<AppResult<std::uint64_t>> delete_locked(pg::Connection& c, VantleId id) {
  for (auto statement : {sql::kDetachReports, sql::kDetachAuditEntries, sql::kDetachPosts, sql::kDeleteAutomodRules}) {
    DAVREL_CO_TRY(co_await c.execute(statement, id));
  }
  auto removed = co_await c.execute(sql::kDeleteVantle, id);
  if (!removed) {
    // Some other table still refers to the vantle, which is answered as a conflict rather than a
    // database error.
    if (removed.error().sqlstate == kForeignKeyViolation) co_return err(AppError::conflict(kDeleteBlockedText));
    co_return err(std::move(removed).error());
  }
  co_return *removed;
}

awaitable<AppResult<void>> remove(const pg::Pool& db, VantleId id) {
  co_return co_await db.transaction([&](pg::Connection& c) -> awaitable<AppResult<void>> {
    // The vantle may have gone since the caller looked it up, and its slug
    // been taken by another: only the locked row says what is this one's.
    DAVREL_CO_TRY_BIND(slug, co_await pg::scalar_opt<std::string>(c, sql::kLockVantleForDelete, id));
    if (!*slug) co_return err(AppError::not_found(access::kVantleNotFound));
    DAVREL_CO_TRY(co_await names::release_vantle_name(c, **slug, id.uuid()));
    DAVREL_CO_TRY(co_await delete_locked(c, id));
    co_return AppResult<void>{};
  });
}

awaitable<Result<std::optional<JoinTarget>, pg::Error>> join_target(const pg::Pool& db, const std::string& slug) {
  co_return co_await pg::fetch_opt<JoinTarget>(db, sql::kJoinLookup, slug);
}

// Must run inside a transaction, since the share lock lasts only until its end. The ban is read
// after the lock: read before, a ban committed in between would be missed and the user let in.
awaitable<Result<JoinOutcome, pg::Error>> join_unless_banned(pg::Connection& c, VantleId vantle, UserId user) {
  if (auto r = co_await c.execute(sql::kLockVantleForJoin, vantle); !r) co_return unexpected(std::move(r).error());
  auto banned = co_await access::is_banned(c, vantle, user);
  if (!banned) co_return unexpected(std::move(banned).error());
  if (*banned) co_return JoinOutcome::banned;
  auto inserted = co_await c.execute(sql::kJoin, vantle, user);
  if (!inserted) co_return unexpected(std::move(inserted).error());
  // A row that already exists is skipped by ON CONFLICT DO NOTHING and counts as 0 inserted.
  co_return *inserted == 0 ? JoinOutcome::already_member : JoinOutcome::joined;
}

awaitable<Result<JoinOutcome, pg::Error>> join(const pg::Pool& db, VantleId vantle, UserId user) {
  co_return co_await db.transaction(
      [&](pg::Connection& c) -> awaitable<Result<JoinOutcome, pg::Error>> {
        co_return co_await join_unless_banned(c, vantle, user);
      });
}

// Removing someone who is not a member matches no rows and still succeeds, and the storage check
// runs all the same.
awaitable<AppResult<void>> remove_member(const pg::Pool& db, VantleId vantle, UserId user,
                                         const access::StorageCheck& check_storage) {
  auto removed = co_await db.transaction([&](pg::Connection& c) -> awaitable<AppResult<void>> {
    DAVREL_CO_TRY(co_await c.execute(sql::kDeleteMemberRoles, vantle, user));
    DAVREL_CO_TRY(co_await c.execute(sql::kDeleteMembership, vantle, user));
    co_return AppResult<void>{};
  });
  if (!removed) co_return removed;
  // Runs on the pool after the transaction has finished, so it sees the membership gone. An error
  // from it is returned although the removal stands.
  co_return co_await check_storage(db, vantle);
}

// Answers the number of rows changed: 0 means the user is not a member.
awaitable<Result<std::uint64_t, pg::Error>> mute(const pg::Pool& db, VantleId vantle, UserId user,
                                                 mute::MuteEnd until) {
  co_return co_await db.execute(sql::kMute, until, vantle, user);
}

awaitable<Result<std::uint64_t, pg::Error>> unmute(const pg::Pool& db, VantleId vantle, UserId user) {
  co_return co_await db.execute(sql::kUnmute, vantle, user);
}

}  // namespace davrel::vantles::store
