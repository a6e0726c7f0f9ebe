/*
 * Serves a vantle's storage statistics and the change of a member's contribution. Both handlers
 * first turn the slug and the caller into a vantle through the membership look-up, and go on with
 * the id it returns. Both end in the same statistics call, so the two routes answer with the same
 * shape.
 */
#include "domains/files/storage_routes.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>

#include "app/groups.hpp"
#include "domains/accounts/caller.hpp"
#include "domains/files/accounting.hpp"
#include "domains/files/personal.hpp"
#include "domains/files/records.hpp"
#include "domains/files/stats.hpp"
#include "error/app_error.hpp"
#include "pg/pool.hpp"
#include "web/extract.hpp"
#include "domains/access/access.hpp"

namespace davrel::storage {

using files::ContributeStorageRequest;
using files::StorageStatsResponse;

using boost::asio::awaitable;

namespace {

// GET /api/v1/vantles/{slug}/storage
awaitable<AppResult<StorageStatsResponse>> get_storage_stats(auth::AuthUser caller, pg::Pool db,
                                                             web::Path<std::string> slug) {
  DAVREL_CO_TRY_BIND(v, co_await access::member_of(db, *slug, caller.user_id));
  co_return co_await files::stats::get_storage_stats_inner(db, v->id, caller.user_id);
}

// PATCH /api/v1/vantles/{slug}/storage/contribute
awaitable<AppResult<StorageStatsResponse>> contribute_storage(auth::AuthUser caller, pg::Pool db,
                                                              web::Path<std::string> slug,
                                                              web::Json<ContributeStorageRequest> body) {
  // The look-up comes before the write, so a caller it refuses changes nothing. The amount itself
  // is tested further down, in the personal storage code.
  DAVREL_CO_TRY_BIND(v, co_await access::member_of(db, *slug, caller.user_id));
  DAVREL_CO_TRY(co_await files::personal::contribute_storage(db, v->id, caller.user_id, body->amount_bytes));
  // Read after the write and its grace-period check, so the answer holds the new contribution and
  // a period the change has just opened or resolved.
  co_return co_await files::stats::get_storage_stats_inner(db, v->id, caller.user_id);
}

}  // namespace

void register_routes(const app::Groups& groups) {
  groups.signed_in.get("/api/v1/vantles/{slug}/storage", DAVREL_HANDLER(storage::get_storage_stats),
                       get_storage_stats_doc());
  // This path is a constant shared with the accounting code, unlike the literal above; change it
  // there.
  groups.signed_in.patch(files::accounting::kContributeRoute, DAVREL_HANDLER(storage::contribute_storage),
                         contribute_storage_doc());
}

}  // namespace davrel::storage
