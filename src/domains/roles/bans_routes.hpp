#pragma once
// A vantle's bans: list, ban (which also takes the user out of the vantle
// and tells their open connections), and lift.
#include <boost/asio/awaitable.hpp>

#include <string>
#include <tuple>
#include <vector>

#include "app/groups.hpp"
#include "app/state.hpp"
#include "domains/accounts/caller.hpp"
#include "domains/roles/records.hpp"
#include "error/app_error.hpp"
#include "pg/pool.hpp"
#include "web/extract.hpp"
#include "web/operation.hpp"
#include "web/reply.hpp"

namespace davrel::bans {

using MessageResponse = web::MessageResponse;
using BanPath = web::Path<std::tuple<std::string, UserId>>;

// GET /api/v1/vantles/{slug}/bans
boost::asio::awaitable<AppResult<std::vector<BanResponse>>> list_bans(auth::AuthUser caller, pg::Pool db,
                                                                      web::Path<std::string> slug);
// POST /api/v1/vantles/{slug}/bans/{user_id}
boost::asio::awaitable<AppResult<web::Created<MessageResponse>>> ban_user(auth::AuthUser caller,
                                                                          const app::AppState& state, BanPath path,
                                                                          web::Json<CreateBanRequest> body);
// DELETE /api/v1/vantles/{slug}/bans/{user_id}
boost::asio::awaitable<AppResult<MessageResponse>> unban_user(auth::AuthUser caller, pg::Pool db, BanPath path);

web::Operation list_bans_doc();
web::Operation ban_user_doc();
web::Operation unban_user_doc();

void register_routes(const app::Groups& groups);

}  // namespace davrel::bans
