#pragma once
// A user's social page: its settings and status text (written by the user)
// and the public profile that gathers the card, settings, badges, vantles,
// showcase, latest wall posts and status in one reply.
#include <boost/asio/awaitable.hpp>

#include <string>

#include "app/groups.hpp"
#include "app/state.hpp"
#include "domains/accounts/caller.hpp"
#include "domains/social/profile_records.hpp"
#include "error/app_error.hpp"
#include "pg/pool.hpp"
#include "web/extract.hpp"
#include "web/operation.hpp"
#include "web/reply.hpp"

namespace davrel::social::profile {

// PATCH /api/v1/social/settings
boost::asio::awaitable<AppResult<SocialSettings>> update_social_settings(auth::AuthUser caller, pg::Pool db,
                                                                         web::Json<UpdateSocialSettingsRequest> body);
// PATCH /api/v1/users/me/status
boost::asio::awaitable<AppResult<StatusResponse>> update_status(auth::AuthUser caller, pg::Pool db,
                                                                web::Json<UpdateStatusRequest> body);
// GET /api/v1/social/{username}/profile (public)
boost::asio::awaitable<AppResult<SocialProfileResponse>> get_social_profile(pg::Pool db,
                                                                            web::Path<std::string> username);

web::Operation update_social_settings_doc();
web::Operation update_status_doc();
web::Operation get_social_profile_doc();

void register_routes(const app::Groups& groups);

}  // namespace davrel::social::profile
