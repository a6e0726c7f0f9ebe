#pragma once
// A vantle's storage: its statistics and a member's contribution to its
// pool. Documented under the vantle routes' tag.
#include <boost/asio/awaitable.hpp>

#include <string>

#include "app/groups.hpp"
#include "domains/accounts/caller.hpp"
#include "domains/files/records.hpp"
#include "error/app_error.hpp"
#include "pg/pool.hpp"
#include "web/extract.hpp"
#include "web/operation.hpp"

namespace davrel::storage {

using files::ContributeStorageRequest;
using files::StorageStatsResponse;

// GET /api/v1/vantles/{slug}/storage
boost::asio::awaitable<AppResult<StorageStatsResponse>> get_storage_stats(auth::AuthUser caller, pg::Pool db,
                                                                          web::Path<std::string> slug);
// PATCH /api/v1/vantles/{slug}/storage/contribute
boost::asio::awaitable<AppResult<StorageStatsResponse>> contribute_storage(auth::AuthUser caller, pg::Pool db,
                                                                           web::Path<std::string> slug,
                                                                           web::Json<ContributeStorageRequest> body);

web::Operation get_storage_stats_doc();
web::Operation contribute_storage_doc();

void register_routes(const app::Groups& groups);

}  // namespace davrel::storage
