#include "domains/roles/sections_routes.hpp"

#include <utility>

#include "domains/access/permissions.hpp"
#include "domains/roles/rules.hpp"
#include "domains/roles/store.hpp"
#include "domains/access/access.hpp"

namespace davrel::sections {

using boost::asio::awaitable;
namespace store = roles::store;

namespace {
constexpr std::string_view kSectionNotFound = "Section not found";
constexpr std::size_t kMaxNameBytes = 100;

// The writing routes' check: the slug's vantle, then MANAGE_VANTLE.
awaitable<AppResult<access::Vantle>> managed(const pg::Pool& db, std::string slug, UserId caller) {
  co_return co_await access::permitted(db, std::move(slug), caller, access::permissions::MANAGE_VANTLE,
                                       "Requires MANAGE_VANTLE permission");
}
}  // namespace

awaitable<AppResult<std::vector<SectionResponse>>> list_sections(auth::AuthUser, pg::Pool db,
                                                                 web::Path<std::string> slug) {
  auto v = co_await access::resolve_slug(db, *slug);
  if (!v) co_return err(std::move(v).error());
  auto rows = co_await store::list_sections(db, v->id);
  if (!rows) co_return err(std::move(rows).error());
  co_return std::move(*rows);
}

awaitable<AppResult<web::Created<SectionResponse>>> create_section(auth::AuthUser caller, pg::Pool db,
                                                                   web::Path<std::string> slug,
                                                                   web::Json<CreateSectionRequest> body) {
  const auto& req = *body;
  auto v = co_await managed(db, *slug, caller.user_id);
  if (!v) co_return err(std::move(v).error());
  if (!roles::rules::valid_name(req.name, kMaxNameBytes))
    co_return err(AppError::bad_request(std::string(roles::rules::kSectionNameRule)));
  const auto position = req.position.value_or(0);
  auto id = co_await store::insert_section(db, v->id, req.name, position);
  if (!id) co_return err(std::move(id).error());
  co_return web::Created{SectionResponse{.id = *id, .vantle_id = v->id, .name = req.name, .position = position}};
}

awaitable<AppResult<SectionResponse>> update_section(auth::AuthUser caller, pg::Pool db, SectionPath path,
                                                     web::Json<UpdateSectionRequest> body) {
  const auto& [slug, section] = *path;
  auto v = co_await managed(db, slug, caller.user_id);
  if (!v) co_return err(std::move(v).error());
  auto exists = co_await store::section_exists(db, section, v->id);
  if (!exists) co_return err(std::move(exists).error());
  if (!*exists) co_return err(AppError::not_found(std::string(kSectionNotFound)));
  if (auto r = co_await store::update_section(db, section, v->id, *body); !r) co_return err(std::move(r).error());
  auto row = co_await store::section_by_id(db, section);
  if (!row) co_return err(std::move(row).error());
  co_return std::move(*row);
}

awaitable<AppResult<MessageResponse>> delete_section(auth::AuthUser caller, pg::Pool db, SectionPath path) {
  const auto& [slug, section] = *path;
  auto v = co_await managed(db, slug, caller.user_id);
  if (!v) co_return err(std::move(v).error());
  auto deleted = co_await store::delete_section(db, section, v->id);
  if (!deleted) co_return err(std::move(deleted).error());
  if (*deleted == 0) co_return err(AppError::not_found(std::string(kSectionNotFound)));
  co_return MessageResponse{"Section deleted"};
}

void register_routes(const app::Groups& groups) {
  auto& s = groups.signed_in;
  s.get("/api/v1/vantles/{slug}/sections", DAVREL_HANDLER(sections::list_sections), list_sections_doc());
  s.post("/api/v1/vantles/{slug}/sections", DAVREL_HANDLER(sections::create_section), create_section_doc());
  s.patch("/api/v1/vantles/{slug}/sections/{section_id}", DAVREL_HANDLER(sections::update_section),
          update_section_doc());
  s.delete_("/api/v1/vantles/{slug}/sections/{section_id}", DAVREL_HANDLER(sections::delete_section),
            delete_section_doc());
}

}  // namespace davrel::sections
