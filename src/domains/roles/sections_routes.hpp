#pragma once
// A vantle's sections, the ordered headings its channels are grouped under
// (the channels refer to them by id): list, create, update, delete.
#include <boost/asio/awaitable.hpp>

#include <string>
#include <tuple>
#include <vector>

#include "app/groups.hpp"
#include "domains/accounts/caller.hpp"
#include "domains/roles/records.hpp"
#include "error/app_error.hpp"
#include "pg/pool.hpp"
#include "web/extract.hpp"
#include "web/operation.hpp"
#include "web/reply.hpp"

namespace davrel::sections {

using MessageResponse = web::MessageResponse;
using SectionPath = web::Path<std::tuple<std::string, SectionId>>;

// GET /api/v1/vantles/{slug}/sections
boost::asio::awaitable<AppResult<std::vector<SectionResponse>>> list_sections(auth::AuthUser caller, pg::Pool db,
                                                                              web::Path<std::string> slug);
// POST /api/v1/vantles/{slug}/sections
boost::asio::awaitable<AppResult<web::Created<SectionResponse>>> create_section(auth::AuthUser caller, pg::Pool db,
                                                                                web::Path<std::string> slug,
                                                                                web::Json<CreateSectionRequest> body);
// PATCH /api/v1/vantles/{slug}/sections/{section_id}
boost::asio::awaitable<AppResult<SectionResponse>> update_section(auth::AuthUser caller, pg::Pool db, SectionPath path,
                                                                  web::Json<UpdateSectionRequest> body);
// DELETE /api/v1/vantles/{slug}/sections/{section_id}
boost::asio::awaitable<AppResult<MessageResponse>> delete_section(auth::AuthUser caller, pg::Pool db,
                                                                  SectionPath path);

web::Operation list_sections_doc();
web::Operation create_section_doc();
web::Operation update_section_doc();
web::Operation delete_section_doc();

void register_routes(const app::Groups& groups);

}  // namespace davrel::sections
