#include "domains/files/storage_routes.hpp"

#include "domains/files/personal.hpp"
#include "domains/files/stats.hpp"
#include "domains/access/access.hpp"

namespace davrel::storage {

using boost::asio::awaitable;

awaitable<AppResult<StorageStatsResponse>> get_storage_stats(auth::AuthUser caller, pg::Pool db,
                                                             web::Path<std::string> slug) {
  auto v = co_await access::member_of(db, *slug, caller.user_id);
  if (!v) co_return err(std::move(v).error());
  co_return co_await files::stats::get_storage_stats_inner(db, v->id, caller.user_id);
}

awaitable<AppResult<StorageStatsResponse>> contribute_storage(auth::AuthUser caller, pg::Pool db,
                                                              web::Path<std::string> slug,
                                                              web::Json<ContributeStorageRequest> body) {
  auto v = co_await access::member_of(db, *slug, caller.user_id);
  if (!v) co_return err(std::move(v).error());
  if (auto r = co_await files::personal::contribute_storage(db, v->id, caller.user_id, body->amount_bytes); !r)
    co_return err(std::move(r).error());
  co_return co_await files::stats::get_storage_stats_inner(db, v->id, caller.user_id);
}

void register_routes(const app::Groups& groups) {
  groups.signed_in.get("/api/v1/vantles/{slug}/storage", DAVREL_HANDLER(storage::get_storage_stats),
                       get_storage_stats_doc());
  groups.signed_in.patch("/api/v1/vantles/{slug}/storage/contribute", DAVREL_HANDLER(storage::contribute_storage),
                         contribute_storage_doc());
}

}  // namespace davrel::storage
