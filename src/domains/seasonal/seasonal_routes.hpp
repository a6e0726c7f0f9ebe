#pragma once
// The seasonal element catalogue, the egg schedule (administrators) and
// the public feed of the eggs active now.
#include <boost/asio/awaitable.hpp>

#include <vector>

#include "app/groups.hpp"
#include "domains/accounts/caller.hpp"
#include "domains/seasonal/records.hpp"
#include "error/app_error.hpp"
#include "pg/pool.hpp"
#include "web/extract.hpp"
#include "web/operation.hpp"
#include "web/reply.hpp"

namespace davrel::seasonal {

using MessageResponse = SeasonalMessageResponse;
using boost::asio::awaitable;

// GET /api/v1/admin/seasonal/elements
awaitable<AppResult<std::vector<SeasonalElement>>> list_elements(auth::AuthUser caller, pg::Pool db);
// POST /api/v1/admin/seasonal/elements
awaitable<AppResult<web::Created<SeasonalElement>>> create_element(auth::AuthUser caller, pg::Pool db,
                                                                   web::Json<CreateElementRequest> body);
// GET /api/v1/admin/seasonal
awaitable<AppResult<std::vector<SeasonalEgg>>> list_eggs(auth::AuthUser caller, pg::Pool db);
// POST /api/v1/admin/seasonal
awaitable<AppResult<web::Created<SeasonalEgg>>> create_egg(auth::AuthUser caller, pg::Pool db,
                                                           web::Json<CreateEggRequest> body);
// PATCH /api/v1/admin/seasonal/{id}
awaitable<AppResult<SeasonalEgg>> update_egg(auth::AuthUser caller, web::Path<Uuid> id, pg::Pool db,
                                             web::Json<UpdateEggRequest> body);
// DELETE /api/v1/admin/seasonal/{id}
awaitable<AppResult<MessageResponse>> delete_egg(auth::AuthUser caller, pg::Pool db, web::Path<Uuid> id);
// GET /api/v1/seasonal/active (public)
awaitable<AppResult<ActiveEggsResponse>> get_active_eggs(pg::Pool db);

web::Operation list_elements_doc();
web::Operation create_element_doc();
web::Operation list_eggs_doc();
web::Operation create_egg_doc();
web::Operation update_egg_doc();
web::Operation delete_egg_doc();
web::Operation get_active_eggs_doc();

void register_routes(const app::Groups& groups);

}  // namespace davrel::seasonal
