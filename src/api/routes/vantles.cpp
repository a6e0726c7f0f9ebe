/*
 * Serves the vantle routes: creating, finding, editing and deleting a vantle, joining and leaving
 * it, and kicking or muting its members. A handler turns the slug into a row or an id, runs its
 * checks from there, then writes, and hands the first failure back as the answer. Writes that
 * belong together share one transaction, and the moderation routes publish a realtime notice once
 * theirs is done. The SELECTs that give a VantleResponse share one column list, which a single
 * decoder reads by position. Each handler has a hand-written API description, and the two are
 * joined to a path at the end.
 */
#include "api/routes/vantles.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <limits>
#include <utility>

#include "openapi/schema.hpp"
#include "roles/permissions.hpp"
#include "storage/orchestrator.hpp"
#include "vantle/community.hpp"
#include "vantle/guards.hpp"
#include "vantle/membership.hpp"
#include "vantle/mute.hpp"
#include "vantle/templates.hpp"

namespace davrel::api::vantles {

namespace perms = roles::permissions;
using boost::asio::awaitable;

namespace {

// ---- shared pieces -----------------------------------------------------

// The eleven columns of VantleResponse, in its order; `s` is the vantle.
#define DAVREL_VANTLE_COLUMNS                                                                            \
  "s.id, s.name, s.slug, s.description, s.owner_id, s.icon_url, s.banner_url, s.is_public, "             \
  "(SELECT COUNT(*) FROM vantle_members sm WHERE sm.vantle_id = s.id) as member_count, s.storage_used, " \
  "s.created_at"

// The look-up before the insert and the unique violation of the insert itself both answer with
// this text, so a client can't tell which of them caught the clash.
constexpr std::string_view kSlugTakenText = "Slug already taken";
constexpr std::string_view kNameTakenText = "Name already taken";
// Shared by `check_target` and `unmute_member`, so kick, mute and unmute refuse a non-member in
// the same words.
constexpr std::string_view kNotMemberTargetText = "User is not a member of this vantle";
constexpr std::string_view kInvalidMuteText = "Invalid mute duration";
constexpr std::string_view kDeleteBlockedText =
    "Vantle cannot be deleted while posts, reports, audit entries or automod rules refer to it";

// Decodes by position: the type list must follow DAVREL_VANTLE_COLUMNS in order and number, so a
// column added there needs its type, its binding and its response field here. The three optionals
// are the columns that may be NULL: description, icon_url and banner_url.
Result<VantleResponse, pg::Error> vantle_from_row(const pg::Row& row) {
  auto t = row.as<Uuid, std::string, std::string, std::optional<std::string>, Uuid, std::optional<std::string>,
                  std::optional<std::string>, bool, std::int64_t, std::int64_t, Timestamp>();
  if (!t) return unexpected(std::move(t).error());
  // The bindings refer into the tuple held by `t`, so the moves below empty that tuple instead of
  // copying its strings; `t` must not be read after them.
  auto& [id, name, slug, description, owner_id, icon_url, banner_url, is_public, member_count, storage_used,
         created_at] = *t;
  return VantleResponse{id,
                        std::move(name),
                        std::move(slug),
                        std::move(description),
                        owner_id,
                        std::move(icon_url),
                        std::move(banner_url),
                        is_public,
                        member_count,
                        storage_used,
                        created_at};
}

// One row that can't be decoded fails the whole list; no partial page is returned. No rows give an
// empty list, not an error.
AppResult<std::vector<VantleResponse>> vantles_from_rows(const pg::Rows& rows) {
  std::vector<VantleResponse> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    auto v = vantle_from_row(row);
    if (!v) return err(std::move(v).error());
    out.push_back(std::move(*v));
  }
  return out;
}

// A page in the form the SQL wants it, bound straight to LIMIT and OFFSET.
struct Window {
  std::int64_t limit;
  std::int64_t offset;
};

// limit: the sent value below 100, else 100, 50 when absent (a negative one
// is passed on and refused by the database). offset: (page - 1) × limit from
// page 2 on; a product beyond the 64-bit range saturates, which for a
// positive limit yields an empty page.
Window paging(std::optional<std::int64_t> page, std::optional<std::int64_t> limit) {
  // The limit is capped before the offset is worked out, so pages line up with what is really
  // returned: page 3 with limit 500 becomes limit 100, offset 200. The offset starts at 0 and
  // stays there for an absent page and for page 1, 0 or a negative one.
  Window w{limit ? (*limit >= 100 ? 100 : *limit) : 50, 0};
  // Page 3 with limit 20 gives 2 × 20 = 40. `page - 1` can't overflow because the page is at least
  // 2 here; the product can, and the builtin then leaves the wrapped value in `w.offset`, which
  // the body has to replace.
  if (page && *page >= 2 && __builtin_mul_overflow(*page - 1, w.limit, &w.offset)) {
    w.offset = w.limit > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return w;
}

// The `system` realtime notice on "orvo.system.vantle.{vantle}.{action}".
// Published after the writes; a failed publish changes nothing.
void publish_notice(const nats::Client& nats, Uuid vantle_id, std::string_view action, std::string_view event,
                    boost::json::object data) {
  // `event` goes into the body and `action` only into the subject: a kick is sent on a subject
  // ending in `.kick` and carries the event `member_kicked`. Subscribers can thus filter by
  // subject without parsing the message.
  boost::json::object msg;
  msg["type"] = "system";
  msg["vantle_id"] = vantle_id.to_string();
  msg["event"] = event;
  msg["data"] = std::move(data);
  std::string subject = "orvo.system.vantle." + vantle_id.to_string() + "." + std::string(action);
  (void)nats.publish(subject, boost::json::serialize(msg));
}

// The checks kick and mute share after the permission test: not oneself,
// not the owner, a member. Gives the owner's id.
awaitable<AppResult<Uuid>> check_target(const pg::Pool& db, Uuid vantle_id, Uuid caller, Uuid target,
                                        std::string_view self_text, std::string_view owner_text) {
  static constexpr std::string_view kOwnerSql = "SELECT owner_id FROM vantles WHERE id = $1";
  // Compared first because it needs no query. It also settles which text an owner gets who targets
  // themself: the self text, not the owner text.
  if (target == caller) co_return err(AppError::bad_request(std::string(self_text)));
  auto owner_row = co_await db.query_one(kOwnerSql, vantle_id);
  if (!owner_row) co_return err(std::move(owner_row).error());
  auto owner = owner_row->get<Uuid>(0);
  if (!owner) co_return err(std::move(owner).error());
  // Tested before membership, so the owner is refused as owner without a membership query.
  if (*owner == target) co_return err(AppError::forbidden(std::string(owner_text)));
  auto member = co_await vantle::membership::is_member(db, vantle_id, target);
  if (!member) co_return err(std::move(member).error());
  if (!*member) co_return err(AppError::not_found(std::string(kNotMemberTargetText)));
  // Handed back so that `kick_member` can exempt the owner from its role comparison without
  // reading the row again.
  co_return *owner;
}

constexpr std::string_view kDeleteMemberRolesSql = "DELETE FROM member_roles WHERE vantle_id = $1 AND user_id = $2";
constexpr std::string_view kDeleteMembershipSql = "DELETE FROM vantle_members WHERE vantle_id = $1 AND user_id = $2";

// Takes a member out of a vantle (role assignments and membership at once),
// then lets the grace-period check see the smaller pool.
awaitable<AppResult<void>> remove_member(const pg::Pool& db, Uuid vantle_id, Uuid user_id) {
  // Both deletes run on the transaction's connection `c`, not on the pool. A statement sent
  // through `db` here would run outside the transaction and would not be undone with it.
  auto removed = co_await db.transaction([&](pg::Connection& c) -> awaitable<AppResult<void>> {
    if (auto r = co_await c.execute(kDeleteMemberRolesSql, vantle_id, user_id); !r) co_return err(std::move(r).error());
    if (auto r = co_await c.execute(kDeleteMembershipSql, vantle_id, user_id); !r) co_return err(std::move(r).error());
    co_return AppResult<void>{};
  });
  if (!removed) co_return removed;
  // Runs only after the transaction has succeeded. The check gets the pool, not `c`, so inside the
  // transaction it could not see the uncommitted deletes and would still count the member who is
  // going.
  co_return co_await storage::orchestrator::check_and_create_grace_period(db, vantle_id);
}

}  // namespace

// ---- create ------------------------------------------------------------

namespace {
constexpr std::string_view kSlugExistsSql = "SELECT EXISTS(SELECT 1 FROM vantles WHERE slug = $1)";
// The argument is lowered in SQL just as `kInsertNamespaceSql` lowers what it stores; the two must
// stay alike, or the look-up would miss names that differ only in case. Both are given the slug,
// not the display name.
constexpr std::string_view kNameExistsSql = "SELECT EXISTS(SELECT 1 FROM namespace WHERE name = LOWER($1))";
// RETURNING hands back the two values the database makes, so the creation can go on, and the
// response be filled, without reading the row again.
constexpr std::string_view kInsertVantleSql =
    "INSERT INTO vantles (name, slug, description, owner_id, is_public) VALUES ($1, $2, $3, $4, $5) "
    "RETURNING id, created_at";
constexpr std::string_view kInsertNamespaceSql =
    "INSERT INTO namespace (name, entity_type, entity_id) VALUES (LOWER($1), 'vantle', $2)";
// joined_at is passed in here, unlike in `kJoinSql`, so that the owner's membership carries the
// very timestamp of the vantle's creation.
constexpr std::string_view kInsertOwnerSql =
    "INSERT INTO vantle_members (vantle_id, user_id, storage_contributed, joined_at) VALUES ($1, $2, 0, $3)";
// This statement and the two after it take the same parameters in the same order (vantle, name,
// position); the loop in `create_vantle` relies on that to run them all with one call.
constexpr std::string_view kInsertTextVantleSql =
    "INSERT INTO text_vantles (vantle_id, name, position) VALUES ($1, $2, $3)";
constexpr std::string_view kInsertVoiceVantleSql =
    "INSERT INTO voice_vantles (vantle_id, name, position) VALUES ($1, $2, $3)";
constexpr std::string_view kInsertFileVantleSql =
    "INSERT INTO file_vantles (vantle_id, name, position) VALUES ($1, $2, $3)";

// Runs a `SELECT EXISTS` with one text parameter. Such a query gives exactly one row whether or
// not anything matches, so the answer is in the value, never in the number of rows.
awaitable<AppResult<bool>> exists(const pg::Pool& db, std::string_view sql, const std::string& arg) {
  auto row = co_await db.query_one(sql, arg);
  if (!row) co_return err(std::move(row).error());
  auto v = row->get<bool>(0);
  if (!v) co_return err(std::move(v).error());
  co_return *v;
}

// A unique violation of one statement of the creation answers as the look-up
// before it would have.
AppError taken_or(pg::Error e, std::string_view taken_text) {
  // Only a unique violation becomes a conflict; any other database error keeps its own meaning.
  // The caller passes the text that fits its statement, since the error alone isn't asked which
  // name was taken.
  if (e.is_unique_violation()) return AppError::conflict(std::string(taken_text));
  return AppError(std::move(e));
}
}  // namespace

// Validates the input, looks for clashes, then writes everything in one transaction. The look-ups
// give a quick, clear answer but reserve nothing: two requests for the same slug can both pass
// them, and the unique violation inside the transaction then decides which one gets the conflict.
awaitable<AppResult<web::Created<VantleResponse>>> create_vantle(davrel::auth::AuthUser caller, pg::Pool db,
                                                                 web::Json<CreateVantleRequest> body) {
  // `body` is a by-value parameter and so lives in the coroutine's frame; this reference stays
  // good across every co_await below, including inside the transaction.
  auto& req = *body;
  if (auto ok = vantle::community::validate_name(req.name); !ok) co_return err(AppError::bad_request(ok.error()));
  if (auto ok = vantle::community::validate_slug(req.slug); !ok) co_return err(AppError::bad_request(ok.error()));
  // Worked out once, because the insert and the response both use it: a vantle is public unless
  // the request says otherwise.
  const bool is_public = req.is_public.value_or(true);

  auto slug_taken = co_await exists(db, kSlugExistsSql, req.slug);
  if (!slug_taken) co_return err(std::move(slug_taken).error());
  if (*slug_taken) co_return err(AppError::conflict(std::string(kSlugTakenText)));
  // The slug is what gets entered in the namespace, so it is the slug that is looked up here. This
  // differs from the look-up above in ignoring case and in covering whatever else is registered in
  // that table.
  auto name_taken = co_await exists(db, kNameExistsSql, req.slug);
  if (!name_taken) co_return err(std::move(name_taken).error());
  if (*name_taken) co_return err(AppError::conflict(std::string(kNameTakenText)));

  // The template supplies only the names of the first text, voice and file channels; a request
  // without a vibe gets the `community` set.
  const auto& tmpl = vantle::templates::get_template(req.vibe.value_or("community"));
  // All or nothing: no vantle without its namespace entry, owner or channels.
  auto created = co_await db.transaction([&](pg::Connection& c) -> awaitable<AppResult<std::pair<Uuid, Timestamp>>> {
    // Has to come first: the rows written after it all need the id it returns.
    auto row = co_await c.query_one(kInsertVantleSql, req.name, req.slug, req.description, caller.user_id, is_public);
    if (!row) co_return err(taken_or(std::move(row).error(), kSlugTakenText));
    auto ids = row->as<Uuid, Timestamp>();
    if (!ids) co_return err(std::move(ids).error());
    auto [id, created_at] = *ids;
    // A clash here comes after the vantle row was inserted. Returning the error makes the
    // transaction fail, so that row does not remain without a namespace entry.
    if (auto r = co_await c.execute(kInsertNamespaceSql, req.slug, id); !r)
      co_return err(taken_or(std::move(r).error(), kNameTakenText));
    // Without this row the owner would own the vantle but not be a member of it: it would be
    // missing from their own list, and the count of 1 in the response would be wrong.
    if (auto r = co_await c.execute(kInsertOwnerSql, id, caller.user_id, created_at); !r)
      co_return err(std::move(r).error());
    // Pairs each insert with the template's list of names for it. Pointers are kept so that the
    // lists are not copied.
    const std::pair<std::string_view, const std::vector<std::string_view>*> kinds[] = {
        {kInsertTextVantleSql, &tmpl.text_vantle_names},
        {kInsertVoiceVantleSql, &tmpl.voice_vantle_names},
        {kInsertFileVantleSql, &tmpl.file_vantle_names}};
    for (const auto& [sql, names] : kinds) {
      // Positions start again at 0 for each kind: three text names and one voice name get 0, 1, 2
      // and 0. An empty list inserts nothing.
      for (std::size_t i = 0; i < names->size(); ++i) {
        if (auto r = co_await c.execute(sql, id, (*names)[i], static_cast<std::int32_t>(i)); !r)
          co_return err(std::move(r).error());
      }
    }
    co_return std::pair{id, created_at};
  });
  if (!created) co_return err(std::move(created).error());

  // Built from the request and the two returned values instead of a fresh read. The count is 1 for
  // the owner just inserted, storage is 0, and icon and banner are empty because the insert sets
  // neither. A column added to the insert, or changed by it, must be matched here by hand.
  co_return web::Created{VantleResponse{created->first, req.name, req.slug, req.description, caller.user_id,
                                        std::nullopt, std::nullopt, is_public, 1, 0, created->second}};
}

// ---- reads -------------------------------------------------------------

namespace {
// `member_count` is the alias from the column list, which PostgreSQL allows in ORDER BY. Among
// vantles of equal size the newest comes first.
constexpr std::string_view kDiscoverSql = "SELECT " DAVREL_VANTLE_COLUMNS
                                          " FROM vantles s WHERE s.is_public = true "
                                          "ORDER BY member_count DESC, s.created_at DESC LIMIT $1 OFFSET $2";
// The pattern is $3 so that limit and offset keep the numbers they have in `kDiscoverSql`. For a
// vantle without a description the second test is NULL, so its name alone decides.
constexpr std::string_view kDiscoverSearchSql =
    "SELECT " DAVREL_VANTLE_COLUMNS
    " FROM vantles s WHERE s.is_public = true AND (s.name ILIKE $3 OR s.description ILIKE $3) "
    "ORDER BY member_count DESC, s.created_at DESC LIMIT $1 OFFSET $2";
// The join keeps only the vantles the caller belongs to, and $1 is the user here, so limit and
// offset move to $2 and $3.
constexpr std::string_view kMyVantlesSql = "SELECT " DAVREL_VANTLE_COLUMNS
                                           " FROM vantles s JOIN vantle_members m ON m.vantle_id = s.id AND "
                                           "m.user_id = $1 ORDER BY s.name LIMIT $2 OFFSET $3";
constexpr std::string_view kVantleBySlugSql = "SELECT " DAVREL_VANTLE_COLUMNS " FROM vantles s WHERE s.slug = $1";
constexpr std::string_view kVantleByIdSql = "SELECT " DAVREL_VANTLE_COLUMNS " FROM vantles s WHERE s.id = $1";
// The columns are read by position in `list_members`; change their order in both places. Members
// come in the order they joined.
constexpr std::string_view kMembersSql =
    "SELECT u.id, u.username, u.display_name, u.avatar_url, sm.joined_at, sm.storage_contributed "
    "FROM vantle_members sm JOIN users u ON u.id = sm.user_id WHERE sm.vantle_id = $1 "
    "ORDER BY sm.joined_at LIMIT $2 OFFSET $3";
}  // namespace

// Takes no caller, since it is served to visitors who aren't signed in; the `is_public` test in
// both statements is what keeps private vantles out.
awaitable<AppResult<std::vector<VantleResponse>>> discover_vantles(pg::Pool db, web::Query<DiscoverParams> query) {
  auto w = paging(query->page, query->limit);
  // The search keeps its LIKE meaning (% and _ match as patterns); it travels
  // as a parameter, never as SQL.
  Result<pg::Rows, pg::Error> rows = pg::Rows();
  // Declared ahead of the branches because either one assigns it, after which errors and decoding
  // are handled once for both.
  if (query->search) {
    // A search for `art` is sent as `%art%` and so matches anywhere in the name or description.
    const std::string pattern = "%" + *query->search + "%";
    rows = co_await db.query(kDiscoverSearchSql, w.limit, w.offset, pattern);
  } else {
    rows = co_await db.query(kDiscoverSql, w.limit, w.offset);
  }
  if (!rows) co_return err(std::move(rows).error());
  co_return vantles_from_rows(*rows);
}

// Membership is the only filter, so the caller's private vantles are listed along with the public
// ones.
awaitable<AppResult<std::vector<VantleResponse>>> list_my_vantles(davrel::auth::AuthUser caller, pg::Pool db,
                                                                  web::Query<PaginationParams> query) {
  auto w = paging(query->page, query->limit);
  auto rows = co_await db.query(kMyVantlesSql, caller.user_id, w.limit, w.offset);
  if (!rows) co_return err(std::move(rows).error());
  co_return vantles_from_rows(*rows);
}

awaitable<AppResult<VantleResponse>> get_vantle(davrel::auth::AuthUser caller, pg::Pool db, web::Path<std::string> slug) {
  auto row = co_await db.query_opt(kVantleBySlugSql, *slug);
  if (!row) co_return err(std::move(row).error());
  if (!*row) co_return err(AppError::not_found(std::string(vantle::guards::kVantleNotFound)));
  auto v = vantle_from_row(**row);
  if (!v) co_return err(std::move(v).error());
  // This check can only follow the read, which supplies both the flag and the id. A public vantle
  // is shown to any signed-in user without a membership query.
  if (!v->is_public) {
    if (auto ok = co_await vantle::guards::require_membership(db, v->id, caller.user_id); !ok)
      co_return err(std::move(ok).error());
  }
  co_return std::move(*v);
}

// Membership is required even for a public vantle: `get_vantle` shows such a vantle to a signed-in
// stranger, but its member list stays closed until they join.
awaitable<AppResult<std::vector<MemberResponse>>> list_members(davrel::auth::AuthUser caller, pg::Pool db,
                                                               web::Path<std::string> slug,
                                                               web::Query<PaginationParams> query) {
  auto w = paging(query->page, query->limit);
  auto id = co_await vantle::guards::resolve_slug(db, *slug);
  if (!id) co_return err(std::move(id).error());
  if (auto ok = co_await vantle::guards::require_membership(db, *id, caller.user_id); !ok)
    co_return err(std::move(ok).error());
  auto rows = co_await db.query(kMembersSql, *id, w.limit, w.offset);
  if (!rows) co_return err(std::move(rows).error());
  std::vector<MemberResponse> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    auto t = row.as<Uuid, std::string, std::string, std::optional<std::string>, Timestamp, std::int64_t>();
    if (!t) co_return err(std::move(t).error());
    auto& [user_id, username, display_name, avatar_url, joined_at, contributed] = *t;
    out.push_back(MemberResponse{user_id, std::move(username), std::move(display_name), std::move(avatar_url),
                                 joined_at, contributed});
  }
  co_return out;
}

// ---- update and delete -------------------------------------------------

namespace {
// Absent fields bind NULL and keep their column; updated_at always moves.
constexpr std::string_view kUpdateVantleSql =
    "UPDATE vantles SET updated_at = NOW(), name = COALESCE($2, name), "
    "description = COALESCE($3, description), is_public = COALESCE($4, is_public) WHERE id = $1";
// Reads the owner alone: `delete_vantle` needs nothing else, as its statements find their rows by
// slug.
constexpr std::string_view kOwnerBySlugSql = "SELECT owner_id FROM vantles WHERE slug = $1";
// The entity_type test confines the delete to vantle entries, so an entry of another kind is never
// removed. The name is lowered as it was on insert; without that, a slug with capitals would leave
// its entry behind and stay taken.
constexpr std::string_view kDeleteNamespaceSql =
    "DELETE FROM namespace WHERE entity_type = 'vantle' AND name = LOWER($1)";
constexpr std::string_view kDeleteVantleSql = "DELETE FROM vantles WHERE slug = $1";
constexpr std::string_view kForeignKeyViolation = "23503";
}  // namespace

// The permission comes before the body's checks, so a caller without it is refused as such even
// when the new name is invalid too. The slug can't be changed here, which is why the namespace
// entry needs no update.
awaitable<AppResult<VantleResponse>> update_vantle(davrel::auth::AuthUser caller, pg::Pool db, web::Path<std::string> slug,
                                                   web::Json<UpdateVantleRequest> body) {
  auto id = co_await vantle::guards::resolve_slug(db, *slug);
  if (!id) co_return err(std::move(id).error());
  if (auto ok = co_await vantle::guards::require_permission(db, *id, caller.user_id, perms::MANAGE_VANTLE,
                                                            std::string(vantle::guards::kInsufficientPermissions));
      !ok)
    co_return err(std::move(ok).error());
  if (body->name) {
    if (auto ok = vantle::community::validate_name(*body->name); !ok) co_return err(AppError::bad_request(ok.error()));
  }
  if (auto r = co_await db.execute(kUpdateVantleSql, *id, body->name, body->description, body->is_public); !r)
    co_return err(std::move(r).error());
  // Read again because the UPDATE returns nothing, and the response also needs the columns left as
  // they were and the member count. It is a separate statement, so a change made in between by
  // another request shows up in the answer.
  auto row = co_await db.query_one(kVantleByIdSql, *id);
  if (!row) co_return err(std::move(row).error());
  auto v = vantle_from_row(*row);
  if (!v) co_return err(std::move(v).error());
  co_return std::move(*v);
}

awaitable<AppResult<MessageResponse>> delete_vantle(davrel::auth::AuthUser caller, pg::Pool db, web::Path<std::string> slug) {
  auto row = co_await db.query_opt(kOwnerBySlugSql, *slug);
  if (!row) co_return err(std::move(row).error());
  if (!*row) co_return err(AppError::not_found(std::string(vantle::guards::kVantleNotFound)));
  auto owner = (*row)->get<Uuid>(0);
  if (!owner) co_return err(std::move(owner).error());
  // Compares the caller with the owner_id column instead of asking for a permission, so no role,
  // whatever bits it carries, allows a delete.
  if (*owner != caller.user_id) co_return err(AppError::forbidden("Only the owner can delete a vantle"));

  // One transaction, so the slug's namespace entry and the vantle go
  // together or not at all. Rows that refer to the vantle without a delete
  // action (posts, reports, audit entries, automod records) make the vantle
  // delete fail: that is a refusal, and everything stays as it was.
  auto deleted = co_await db.transaction([&](pg::Connection& c) -> awaitable<AppResult<void>> {
    if (auto r = co_await c.execute(kDeleteNamespaceSql, *slug); !r) co_return err(std::move(r).error());
    if (auto r = co_await c.execute(kDeleteVantleSql, *slug); !r) {
      // Told apart from other failures because it is the caller's to resolve: a conflict with a
      // reason instead of a plain database error. The error also fails the transaction, which puts
      // the namespace entry deleted above back.
      if (r.error().sqlstate == kForeignKeyViolation)
        co_return err(AppError::conflict(std::string(kDeleteBlockedText)));
      co_return err(std::move(r).error());
    }
    co_return AppResult<void>{};
  });
  if (!deleted) co_return err(std::move(deleted).error());
  co_return MessageResponse{"Vantle deleted"};
}

// ---- join and leave ----------------------------------------------------

namespace {
constexpr std::string_view kJoinLookupSql = "SELECT id, is_public FROM vantles WHERE slug = $1";
constexpr std::string_view kLeaveLookupSql = "SELECT id, owner_id FROM vantles WHERE slug = $1";
// A concurrent join of the same user inserts nothing here rather than failing.
constexpr std::string_view kJoinSql =
    "INSERT INTO vantle_members (vantle_id, user_id, storage_contributed) VALUES ($1, $2, 0) ON CONFLICT DO NOTHING";
constexpr std::string_view kAlreadyMemberText = "Already a member";
}  // namespace

// The checks run from the vantle to the user: it exists, it is public, the user isn't banned, the
// user isn't a member. The first that fails gives the answer, so a banned user of a private vantle
// hears only that it is private.
awaitable<AppResult<MessageResponse>> join_vantle(davrel::auth::AuthUser caller, pg::Pool db, web::Path<std::string> slug) {
  auto row = co_await db.query_opt(kJoinLookupSql, *slug);
  if (!row) co_return err(std::move(row).error());
  if (!*row) co_return err(AppError::not_found(std::string(vantle::guards::kVantleNotFound)));
  auto found = (*row)->as<Uuid, bool>();
  if (!found) co_return err(std::move(found).error());
  auto [id, is_public] = *found;
  // The three escaped bytes are an em dash in UTF-8. The space after them matters: a hex escape
  // takes in every hex digit that follows it.
  if (!is_public) co_return err(AppError::forbidden("This vantle is private \xE2\x80\x94 use an invite link"));
  auto banned = co_await vantle::membership::is_banned(db, id, caller.user_id);
  if (!banned) co_return err(std::move(banned).error());
  if (*banned) co_return err(AppError::forbidden("You are banned from this vantle"));
  auto member = co_await vantle::membership::is_member(db, id, caller.user_id);
  if (!member) co_return err(std::move(member).error());
  if (*member) co_return err(AppError::conflict(std::string(kAlreadyMemberText)));
  auto inserted = co_await db.execute(kJoinSql, id, caller.user_id);
  if (!inserted) co_return err(std::move(inserted).error());
  // No row inserted means the conflict clause applied: another join by the same user got in after
  // the look-up above. Of two parallel requests that both find no membership, one inserts 1 row
  // and succeeds, the other inserts 0 and gets the same conflict as a late caller.
  if (*inserted == 0) co_return err(AppError::conflict(std::string(kAlreadyMemberText)));
  co_return MessageResponse{"Joined vantle"};
}

awaitable<AppResult<MessageResponse>> leave_vantle(davrel::auth::AuthUser caller, pg::Pool db, web::Path<std::string> slug) {
  auto row = co_await db.query_opt(kLeaveLookupSql, *slug);
  if (!row) co_return err(std::move(row).error());
  if (!*row) co_return err(AppError::not_found(std::string(vantle::guards::kVantleNotFound)));
  auto found = (*row)->as<Uuid, Uuid>();
  if (!found) co_return err(std::move(found).error());
  auto [id, owner] = *found;
  // Must come before the removal, which looks at no owner itself: it would delete the owner's
  // membership and leave a vantle owned by a non-member.
  if (owner == caller.user_id)
    co_return err(AppError::forbidden("Owner cannot leave \xE2\x80\x94 transfer ownership or delete the vantle"));
  if (auto r = co_await remove_member(db, id, caller.user_id); !r) co_return err(std::move(r).error());
  co_return MessageResponse{"Left vantle"};
}

// ---- kick, mute, unmute ------------------------------------------------

namespace {
// The end time is $1 here and the ids follow, while `kUnmuteSql` starts with the vantle. Both ids
// are UUIDs, so swapping them at a call would raise no type error and simply match no row.
constexpr std::string_view kMuteSql =
    "UPDATE vantle_members SET muted_until = $1 WHERE vantle_id = $2 AND user_id = $3";
constexpr std::string_view kUnmuteSql =
    "UPDATE vantle_members SET muted_until = NULL WHERE vantle_id = $1 AND user_id = $2";

// Slug and permission bit, the first two steps of every moderation route.
awaitable<AppResult<Uuid>> moderated_vantle(const pg::Pool& db, const std::string& slug, Uuid caller,
                                            std::int64_t wanted) {
  // The slug is resolved first because permissions are looked up by vantle id. On success that id
  // is returned, so the routes need not resolve the slug again.
  auto id = co_await vantle::guards::resolve_slug(db, slug);
  if (!id) co_return id;
  if (auto ok = co_await vantle::guards::require_permission(db, *id, caller, wanted,
                                                            std::string(vantle::guards::kInsufficientPermissions));
      !ok)
    co_return err(std::move(ok).error());
  co_return id;
}
}  // namespace

// The checks go from the caller's permission to the target and then to rank; only after all of
// them is the member removed and the notice sent. The notice comes last so that it never announces
// a kick that failed.
awaitable<AppResult<web::NoContent>> kick_member(davrel::auth::AuthUser caller, const AppState& state, MemberPath path) {
  const auto& [slug, target] = *path;
  const pg::Pool& db = state.db;
  auto id = co_await moderated_vantle(db, slug, caller.user_id, perms::KICK_MEMBERS);
  if (!id) co_return err(std::move(id).error());
  auto owner =
      co_await check_target(db, *id, caller.user_id, target, "Cannot kick yourself", "Cannot kick the vantle owner");
  if (!owner) co_return err(std::move(owner).error());
  auto caller_pos = co_await perms::get_highest_role_position(db, *id, caller.user_id);
  if (!caller_pos) co_return err(std::move(caller_pos).error());
  auto target_pos = co_await perms::get_highest_role_position(db, *id, target);
  if (!target_pos) co_return err(std::move(target_pos).error());
  // A higher position means a higher rank, and equals can't kick each other: a caller at 5 may
  // kick a target at 3 but not one at 5. The owner is exempt, because their power doesn't depend
  // on holding a role.
  if (*target_pos >= *caller_pos && caller.user_id != *owner)
    co_return err(AppError::forbidden("Cannot kick a member with a higher or equal role"));
  if (auto r = co_await remove_member(db, *id, target); !r) co_return err(std::move(r).error());
  publish_notice(state.nats, *id, "kick", "member_kicked",
                 {{"kicked_by", caller.user_id.to_string()}, {"user_id", target.to_string()}});
  co_return web::NoContent{};
}

// Muting a member who is already muted replaces the old end time; the two durations are not added
// up.
awaitable<AppResult<MessageResponse>> mute_member(davrel::auth::AuthUser caller, const AppState& state, MemberPath path,
                                                  web::Json<MuteRequest> body) {
  const auto& [slug, target] = *path;
  const pg::Pool& db = state.db;
  auto id = co_await moderated_vantle(db, slug, caller.user_id, perms::MUTE_MEMBERS);
  if (!id) co_return err(std::move(id).error());
  auto owner =
      co_await check_target(db, *id, caller.user_id, target, "Cannot mute yourself", "Cannot mute the vantle owner");
  if (!owner) co_return err(std::move(owner).error());
  // One value, stored and sent alike.
  auto until = vantle::mute::mute_end(now(), body->duration_minutes);
  // Checked before the write, so a duration that yields no end time changes nothing and sends no
  // notice.
  if (!until) co_return err(AppError::bad_request(std::string(kInvalidMuteText)));
  if (auto r = co_await db.execute(kMuteSql, *until, *id, target); !r) co_return err(std::move(r).error());
  publish_notice(state.nats, *id, "mute", "member_muted",
                 {{"muted_by", caller.user_id.to_string()},
                  {"muted_until", vantle::mute::format_rfc3339(*until)},
                  {"user_id", target.to_string()}});
  co_return MessageResponse{"Member muted"};
}

// Asks only that the target is a member, not that they are muted: clearing an empty `muted_until`
// succeeds as well, and the notice is sent in that case too.
awaitable<AppResult<MessageResponse>> unmute_member(davrel::auth::AuthUser caller, const AppState& state, MemberPath path) {
  const auto& [slug, target] = *path;
  const pg::Pool& db = state.db;
  auto id = co_await moderated_vantle(db, slug, caller.user_id, perms::MUTE_MEMBERS);
  if (!id) co_return err(std::move(id).error());
  auto member = co_await vantle::membership::is_member(db, *id, target);
  if (!member) co_return err(std::move(member).error());
  if (!*member) co_return err(AppError::not_found(std::string(kNotMemberTargetText)));
  if (auto r = co_await db.execute(kUnmuteSql, *id, target); !r) co_return err(std::move(r).error());
  publish_notice(state.nats, *id, "unmute", "member_unmuted",
                 {{"unmuted_by", caller.user_id.to_string()}, {"user_id", target.to_string()}});
  co_return MessageResponse{"Member unmuted"};
}

// ---- API description ---------------------------------------------------

namespace {
using openapi::json_body;
using openapi::response;
web::ParameterDoc slug_parameter() { return openapi::path_parameter<std::string>("slug", "Vantle slug"); }

// Routes ask for a bearer token unless told otherwise; `discover_vantles_doc` is the one that
// passes false.
web::Operation operation(std::string id, std::string summary, bool bearer = true) {
  return openapi::operation(std::move(id), std::move(summary), bearer);
}

// For the routes on one member, whose path holds both a slug and a user id. It assigns the
// parameter list whole, so anything further has to be added to the returned operation.
web::Operation member_operation(std::string id, std::string summary, std::string user_description) {
  auto op = operation(std::move(id), std::move(summary));
  op.parameters = {slug_parameter(), openapi::path_parameter<Uuid>("user_id", std::move(user_description))};
  return op;
}
}  // namespace

// The descriptions from here on are not derived from the handlers. A status or body type changed
// in a handler must be changed in its description by hand, or the published document no longer
// matches.
web::Operation create_vantle_doc() {
  auto op = operation("create_vantle", "Create a new vantle");
  op.request_body = json_body<CreateVantleRequest>();
  op.responses = {response<VantleResponse>(201, "Vantle created"), response(400, "Invalid input"),
                  response(409, "Slug already taken")};
  return op;
}

web::Operation list_my_vantles_doc() {
  auto op = operation("list_my_vantles", "List the authenticated user's vantles");
  op.parameters = openapi::query_parameters<PaginationParams>();
  op.responses = {response<std::vector<VantleResponse>>(200, "User's vantles")};
  return op;
}

web::Operation discover_vantles_doc() {
  // The false goes with the registration in the public group below; moving the route to the
  // signed-in group means changing both.
  auto op = operation("discover_vantles", "Discover public vantles (with optional search)", false);
  op.parameters = openapi::query_parameters<DiscoverParams>();
  op.responses = {response<std::vector<VantleResponse>>(200, "Public vantles")};
  return op;
}

web::Operation get_vantle_doc() {
  auto op = operation("get_vantle", "Get vantle detail by slug (requires membership for private vantles)");
  op.parameters = {slug_parameter()};
  op.responses = {response<VantleResponse>(200, "Vantle detail"), response(404, "Not found")};
  return op;
}

web::Operation update_vantle_doc() {
  auto op = operation("update_vantle", "Update a vantle (requires MANAGE_VANTLE permission)");
  op.parameters = {slug_parameter()};
  op.request_body = json_body<UpdateVantleRequest>();
  op.responses = {response<VantleResponse>(200, "Vantle updated"), response(403, "Insufficient permissions"),
                  response(404, "Not found")};
  return op;
}

web::Operation delete_vantle_doc() {
  auto op = operation("delete_vantle", "Delete a vantle (owner only)");
  op.parameters = {slug_parameter()};
  op.responses = {response<MessageResponse>(200, "Vantle deleted"), response(403, "Owner only"), response(404, "Not found")};
  return op;
}

web::Operation join_vantle_doc() {
  auto op = operation("join_vantle", "Join a vantle");
  op.parameters = {slug_parameter()};
  op.responses = {response<MessageResponse>(200, "Joined vantle"), response(403, "Banned or private"), response(404, "Not found"),
                  response(409, "Already a member")};
  return op;
}

web::Operation leave_vantle_doc() {
  auto op = operation("leave_vantle", "Leave a vantle (owner cannot leave)");
  op.parameters = {slug_parameter()};
  op.responses = {response<MessageResponse>(200, "Left vantle"), response(403, "Owner cannot leave"), response(404, "Not found")};
  return op;
}

web::Operation list_members_doc() {
  auto op = operation("list_members", "List members of a vantle");
  op.parameters = {slug_parameter()};
  // Appended, not assigned as in `list_my_vantles_doc`, because the list already holds the slug.
  // The vector looped over is a temporary, so its elements can be moved out.
  for (auto& p : openapi::query_parameters<PaginationParams>()) op.parameters.push_back(std::move(p));
  op.responses = {response<std::vector<MemberResponse>>(200, "Member list"), response(403, "Not a member"),
                  response(404, "Not found")};
  return op;
}

web::Operation kick_member_doc() {
  // A kick answers 204 without a body, so its first response names no type, unlike those of mute
  // and unmute.
  auto op = member_operation("kick_member", "Kick a member from a vantle", "User ID to kick");
  op.responses = {response(204, "Member kicked"), response(403, "Insufficient permissions or cannot kick owner/higher rank"),
                  response(404, "Not found")};
  return op;
}

web::Operation mute_member_doc() {
  auto op = member_operation("mute_member", "Mute a member in a vantle", "User ID to mute");
  op.request_body = json_body<MuteRequest>();
  op.responses = {response<MessageResponse>(200, "Member muted"), response(403, "Insufficient permissions"),
                  response(404, "Not found")};
  return op;
}

web::Operation unmute_member_doc() {
  auto op = member_operation("unmute_member", "Unmute a member in a vantle", "User ID to unmute");
  op.responses = {response<MessageResponse>(200, "Member unmuted"), response(403, "Insufficient permissions"),
                  response(404, "Not found")};
  return op;
}

// Ties each method and path to its handler and description. The names in braces must match the
// path parameters described above. Handlers that take a caller go into the signed-in group, whose
// guard requires authentication.
void register_routes(const Groups& groups) {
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
  // The only route in the public group. Its path also fits the `{slug}` pattern registered above,
  // so it depends on the router preferring the literal segment.
  groups.pub.get("/api/v1/vantles/discover", DAVREL_HANDLER(vantles::discover_vantles), discover_vantles_doc());
}

#undef DAVREL_VANTLE_COLUMNS

}  // namespace davrel::api::vantles
