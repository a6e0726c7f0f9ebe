/*
 * Serves the sections of a vantle. The writing routes start with managed, which settles the vantle
 * and the caller's right to change it in one call, and use the vantle id it returns for what
 * follows. Unlike roles, sections have no ranking between callers: MANAGE_VANTLE is enough for any
 * section at any position. Update looks the section up before writing, while delete writes at once
 * and judges by the number of rows removed.
 */
#include "domains/roles/sections_routes.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <tuple>
#include <utility>
#include <vector>
#include "domains/access/permissions.hpp"
#include "domains/access/access.hpp"

#include "app/groups.hpp"
#include "domains/accounts/caller.hpp"
#include "domains/roles/records.hpp"
#include "domains/roles/rules.hpp"
#include "domains/roles/store.hpp"
#include "error/app_error.hpp"
#include "pg/pool.hpp"
#include "web/extract.hpp"
#include "web/reply.hpp"
#include "web/streamed.hpp"

namespace davrel::sections {

using MessageResponse = web::MessageResponse;
using SectionPath = web::Path<std::tuple<std::string, SectionId>>;

using boost::asio::awaitable;
namespace store = roles::store;

namespace {
constexpr std::string_view kSectionNotFound = "Section not found";
// Counted in UTF-8 bytes, so a name of 51 two-byte letters is already too long.
constexpr std::size_t kMaxNameBytes = 100;

// The writing routes' check: the slug's vantle, then MANAGE_VANTLE.
awaitable<AppResult<access::Vantle>> managed(const pg::Pool& db, std::string slug, UserId caller) {
  // Handlers call this before they touch a section, so a caller without the permission is turned
  // away before learning whether a section id exists.
  co_return co_await access::permitted(db, std::move(slug), caller, access::permissions::MANAGE_VANTLE,
                                       "Requires MANAGE_VANTLE permission");
}
// GET /api/v1/vantles/{slug}/sections
awaitable<AppResult<web::Streamed<SectionResponse>>> list_sections(auth::AuthUser, pg::Pool db,
                                                                   web::Path<std::string> slug) {
  DAVREL_CO_TRY_BIND(v, co_await access::resolve_slug(db, *slug));
  DAVREL_CO_TRY_BIND(rows, co_await store::list_sections(db, v->id));
  co_return co_await web::stream_list(std::move(*rows));
}

// POST /api/v1/vantles/{slug}/sections
awaitable<AppResult<web::Created<SectionResponse>>> create_section(auth::AuthUser caller, pg::Pool db,
                                                                   web::Path<std::string> slug,
                                                                   web::Json<CreateSectionRequest> body) {
  const auto& req = *body;
  DAVREL_CO_TRY_BIND(v, co_await managed(db, *slug, caller.user_id));
  // Checked after the permission, the reverse of create_role: a caller without the right gets that
  // error even when the name is bad too.
  if (!roles::rules::valid_name(req.name, kMaxNameBytes))
    co_return err(AppError::bad_request(roles::rules::kSectionNameRule));
  // Positions need not be unique. The list is ordered by position alone, so sections that share
  // one, such as several created with the default 0, come in no fixed order among themselves.
  const auto position = req.position.value_or(0);
  DAVREL_CO_TRY_BIND(id, co_await store::insert_section(db, v->id, req.name, position));
  co_return web::Created{SectionResponse{.id = *id, .vantle_id = v->id, .name = req.name, .position = position}};
}

// PATCH /api/v1/vantles/{slug}/sections/{section_id}
awaitable<AppResult<SectionResponse>> update_section(auth::AuthUser caller, pg::Pool db, SectionPath path,
                                                     web::Json<UpdateSectionRequest> body) {
  const auto& [slug, section] = *path;
  DAVREL_CO_TRY_BIND(v, co_await managed(db, slug, caller.user_id));
  // Looked up with the vantle id, so a section of another vantle is a 404. The read at the end
  // goes by section id alone and relies on this check for its scope.
  DAVREL_CO_TRY_BIND(exists, co_await store::section_exists(db, section, v->id));
  if (!*exists) co_return err(AppError::not_found(kSectionNotFound));
  DAVREL_CO_TRY(co_await store::update_section(db, section, v->id, *body));
  // Read back because the request may carry only one of the fields, while the answer holds the
  // whole section.
  DAVREL_CO_TRY_BIND(row, co_await store::section_by_id(db, section));
  co_return std::move(*row);
}

// DELETE /api/v1/vantles/{slug}/sections/{section_id}
awaitable<AppResult<MessageResponse>> delete_section(auth::AuthUser caller, pg::Pool db, SectionPath path) {
  const auto& [slug, section] = *path;
  DAVREL_CO_TRY_BIND(v, co_await managed(db, slug, caller.user_id));
  DAVREL_CO_TRY_BIND(deleted, co_await store::delete_section(db, section, v->id));
  // Zero rows means the id is unknown or belongs to another vantle. Judging by the count takes one
  // statement and leaves no gap between a lookup and the delete.
  if (*deleted == 0) co_return err(AppError::not_found(kSectionNotFound));
  co_return MessageResponse{"Section deleted"};
}

}  // namespace

void register_routes(const app::Groups& groups) {
  // Every section route joins the signed-in group; the finer MANAGE_VANTLE check is left to the
  // handlers that write.
  auto& s = groups.signed_in;
  s.get("/api/v1/vantles/{slug}/sections", DAVREL_HANDLER(sections::list_sections), list_sections_doc());
  s.post("/api/v1/vantles/{slug}/sections", DAVREL_HANDLER(sections::create_section), create_section_doc());
  s.patch("/api/v1/vantles/{slug}/sections/{section_id}", DAVREL_HANDLER(sections::update_section),
          update_section_doc());
  s.delete_("/api/v1/vantles/{slug}/sections/{section_id}", DAVREL_HANDLER(sections::delete_section),
            delete_section_doc());
}

}  // namespace davrel::sections
