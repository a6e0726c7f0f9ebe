/*
 * Runs the shared create checks, update and delete for text, voice and file vantles, with a Kind
 * supplying the table, permission bit, SQL and reply texts. Each writing path first turns the slug
 * into a vantle id through resolve_and_check, and later statements are bound to that id. Reading
 * paths use resolve_visible instead, which asks for membership only in private vantles. The steps
 * are separate statements without a transaction, and the first error ends the request.
 */
#include "domains/channels/core.hpp"

#include <utility>

#include "common/text.hpp"
#include "domains/access/permissions.hpp"
#include "domains/access/access.hpp"
#include "pg/typed.hpp"

namespace davrel::channels::core {

namespace perms = access::permissions;
using boost::asio::awaitable;

// The values are positional and must follow the field order of Kind; most are string views, so two
// swapped texts would still compile. Both statements test vantle_id as well as id, which keeps a
// permission held in one vantle from reaching another vantle's channels.
const Kind kTextVantles{
    "text_vantles",
    perms::MANAGE_TEXT_VANTLES,
    "Requires MANAGE_TEXT_VANTLES permission",
    "Text vantle not found",
    "Text vantle updated",
    "Text vantle deleted",
    "SELECT EXISTS(SELECT 1 FROM text_vantles WHERE id = $1 AND vantle_id = $2)",
    "DELETE FROM text_vantles WHERE id = $1 AND vantle_id = $2",
};

const Kind kVoiceVantles{
    "voice_vantles",
    perms::MANAGE_VOICE_VANTLES,
    "Requires MANAGE_VOICE_VANTLES permission",
    "Voice vantle not found",
    "Voice vantle updated",
    "Voice vantle deleted",
    "SELECT EXISTS(SELECT 1 FROM voice_vantles WHERE id = $1 AND vantle_id = $2)",
    "DELETE FROM voice_vantles WHERE id = $1 AND vantle_id = $2",
};

// The table is named three times, for the UPDATE, the existence test and the DELETE, and the three
// must agree.
const Kind kFileVantles{
    "file_vantles",
    perms::MANAGE_FILE_VANTLES,
    "Requires MANAGE_FILE_VANTLES permission",
    "File vantle not found",
    "File vantle updated",
    "File vantle deleted",
    "SELECT EXISTS(SELECT 1 FROM file_vantles WHERE id = $1 AND vantle_id = $2)",
    "DELETE FROM file_vantles WHERE id = $1 AND vantle_id = $2",
};

namespace {

constexpr std::string_view kVisibleVantleSql = "SELECT id, is_public FROM vantles WHERE slug = $1";
// The vantle_id condition makes a section of another vantle look the same as one that does not
// exist.
constexpr std::string_view kSectionInVantleSql =
    "SELECT EXISTS(SELECT 1 FROM sections WHERE id = $1 AND vantle_id = $2)";

struct VisibleVantle {
  VantleId id;
  bool is_public = true;
};
// The field names must match the columns kVisibleVantleSql selects.
BOOST_DESCRIBE_STRUCT(VisibleVantle, (), (id, is_public))

}  // namespace

AppResult<void> validate_name(std::string_view name) {
  // The length is that of the untrimmed name, so 98 letters and 3 spaces, 101 bytes, are refused.
  // Bytes are counted, not characters: 51 two-byte letters make 102 and are refused too.
  if (name.size() > kMaxNameBytes || text::trim_white_space(name).empty()) return err(AppError::bad_request(kNameRule));
  return {};
}

AppResult<void> validate_topic(const std::optional<std::string>& topic) {
  if (text::too_long(topic, text::kMaxLongTextBytes)) return err(AppError::bad_request(kTopicRule));
  return {};
}

awaitable<AppResult<VantleId>> resolve_and_check(pg::Pool db, std::string slug, UserId caller, const Kind& kind) {
  // The refusal is copied into a string of its own; the slug is moved, as it is not used again
  // here.
  DAVREL_CO_TRY_BIND(
      v, co_await access::permitted(db, std::move(slug), caller, kind.manage_bit, std::string(kind.refusal)));
  co_return v->id;
}

awaitable<AppResult<VantleId>> resolve_visible(pg::Pool db, std::string slug, UserId caller) {
  DAVREL_CO_TRY_BIND(v, co_await pg::fetch_opt<VisibleVantle>(db, kVisibleVantleSql, slug));
  // Tested before visibility: the outer result carries database errors, the inner optional tells
  // whether the slug matched a row.
  if (!*v) co_return err(AppError::not_found(access::kVantleNotFound));
  // The caller matters only for a private vantle; a public one costs no membership query.
  if (!(*v)->is_public) {
    DAVREL_CO_TRY(co_await access::require_membership(db, (*v)->id, caller));
  }
  co_return (*v)->id;
}

awaitable<AppResult<void>> require_channel(pg::Pool db, const Kind& kind, const Uuid& channel, VantleId vantle) {
  // A channel that exists in another vantle is also not found here.
  DAVREL_CO_TRY_BIND(found, co_await pg::exists(db, kind.exists_sql, channel, vantle));
  if (!*found) co_return err(AppError::not_found(kind.not_found));
  co_return AppResult<void>{};
}

awaitable<AppResult<void>> require_section(pg::Pool db, VantleId vantle, const std::optional<SectionId>& section) {
  // No section is a valid choice and needs no query.
  if (!section) co_return AppResult<void>{};
  DAVREL_CO_TRY_BIND(found, co_await pg::exists(db, kSectionInVantleSql, *section, vantle));
  if (!*found) co_return err(AppError::bad_request(kSectionNotFound));
  co_return AppResult<void>{};
}

awaitable<AppResult<VantleId>> prepare_create(pg::Pool db, const Kind& kind, std::string slug, UserId caller,
                                              const std::string& name, const std::optional<SectionId>& section) {
  // The gate comes first, so a caller without the permission gets its refusal and learns nothing
  // about the name or the vantle's sections.
  auto vantle = co_await resolve_and_check(db, std::move(slug), caller, kind);
  // The result is kept whole because it is also the return value; a failed gate is passed on
  // unchanged.
  if (!vantle) co_return vantle;
  DAVREL_CO_TRY(validate_name(name));
  DAVREL_CO_TRY(co_await require_section(db, *vantle, section));
  co_return vantle;
}

awaitable<AppResult<web::MessageResponse>> update(pg::Pool db, const Kind& kind, std::string slug, UserId caller,
                                                  Uuid channel, const std::optional<std::string>& name,
                                                  const Patch<SectionId>& section, const MoreColumns& more) {
  DAVREL_CO_TRY_BIND(vantle, co_await resolve_and_check(db, std::move(slug), caller, kind));
  // Comes before the name and section checks, so an unknown channel gives a 404 even with a bad
  // name or an empty request.
  DAVREL_CO_TRY(co_await require_channel(db, kind, channel, *vantle));
  if (name) {
    DAVREL_CO_TRY(validate_name(*name));
  }
  // Absent and null both arrive as none and pass; only a section to move to is looked up. The
  // difference between them matters again at set_patch.
  DAVREL_CO_TRY(co_await require_section(db, *vantle, section.optional()));

  // Both ids must be bound before any column, because the WHERE clause below refers to them by
  // these numbers.
  pg::SetList set(channel, *vantle);  // $1, $2
  set.set_if("name", name);
  set.set_patch("section_id", section);
  // The default is an empty std::function, and calling one throws std::bad_function_call.
  if (more) more(set);
  // Tested after the kind's own columns are added, so a request that changes only a topic still
  // counts as a change. Without this return the UPDATE would have no SET list.
  if (set.empty()) co_return web::MessageResponse{std::string(kNoChanges)};

  DAVREL_CO_TRY(co_await db.execute(set.update(kind.table, "WHERE id = $1 AND vantle_id = $2")));
  co_return web::MessageResponse{std::string(kind.updated)};
}

awaitable<AppResult<web::MessageResponse>> remove(pg::Pool db, const Kind& kind, std::string slug, UserId caller,
                                                  Uuid channel) {
  DAVREL_CO_TRY_BIND(vantle, co_await resolve_and_check(db, std::move(slug), caller, kind));
  // No existence test is needed first: a missing channel and one of another vantle both delete 0
  // rows, which becomes the 404 below.
  DAVREL_CO_TRY_BIND(deleted, co_await db.execute(kind.delete_sql, channel, *vantle));
  if (*deleted == 0) co_return err(AppError::not_found(kind.not_found));
  co_return web::MessageResponse{std::string(kind.deleted)};
}

}  // namespace davrel::channels::core
