#pragma once
// The public changelog and its administration.
#include <boost/asio/awaitable.hpp>

#include <vector>

#include "app/groups.hpp"
#include "domains/accounts/caller.hpp"
#include "domains/changelog/records.hpp"
#include "error/app_error.hpp"
#include "pg/pool.hpp"
#include "web/extract.hpp"
#include "web/operation.hpp"
#include "web/reply.hpp"

namespace davrel::changelog {

using MessageResponse = web::MessageResponse;
using boost::asio::awaitable;

// GET /api/v1/changelog (public) and GET /api/v1/admin/changelog
awaitable<AppResult<std::vector<ChangelogEntry>>> list_changelog(pg::Pool db);
// POST /api/v1/admin/changelog
awaitable<AppResult<web::Created<ChangelogEntry>>> admin_create_changelog(auth::AuthUser caller, pg::Pool db,
                                                                          web::Json<CreateChangelogRequest> body);
// PATCH /api/v1/admin/changelog/{id}
awaitable<AppResult<ChangelogEntry>> admin_update_changelog(auth::AuthUser caller, web::Path<Uuid> id, pg::Pool db,
                                                            web::Json<UpdateChangelogRequest> body);
// DELETE /api/v1/admin/changelog/{id}
awaitable<AppResult<MessageResponse>> admin_delete_changelog(auth::AuthUser caller, pg::Pool db, web::Path<Uuid> id);

web::Operation list_changelog_doc();
web::Operation admin_create_changelog_doc();
web::Operation admin_update_changelog_doc();
web::Operation admin_delete_changelog_doc();

void register_routes(const app::Groups& groups);

}  // namespace davrel::changelog
