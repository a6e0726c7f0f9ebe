#pragma once
// The public hub: any name of the global namespace (a user name or a
// vantle slug, compared in lower case) resolves to a user card or a vantle
// card. Presence is not live here: users show as offline and online counts
// as 0; clients overlay their own realtime view.
#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "app/groups.hpp"
#include "app/state.hpp"
#include "domains/hub/records.hpp"
#include "error/app_error.hpp"
#include "pg/pool.hpp"
#include "web/extract.hpp"
#include "web/operation.hpp"
#include "web/reply.hpp"

namespace davrel::hub {

using HubResponse = web::OneOf<HubUserCard, HubVantleCard>;

// Full Unicode default lower-casing (ICU, root locale), as names are
// stored in the namespace.
std::string lower_case(std::string_view name);

// GET /api/v1/hub/{name} (public)
boost::asio::awaitable<AppResult<HubResponse>> get_hub(pg::Pool db, web::Path<std::string> name);
boost::asio::awaitable<AppResult<HubUserCard>> build_user_hub(const pg::Pool& db, UserId user);
boost::asio::awaitable<AppResult<HubVantleCard>> build_vantle_hub(const pg::Pool& db, VantleId vantle);

web::Operation get_hub_doc();
// `HubResponse` (a oneOf of the two cards) and the six records it names.
web::SchemaRef hub_response_schema();

void register_routes(const app::Groups& groups);

}  // namespace davrel::hub
