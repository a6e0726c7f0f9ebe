#pragma once
// Badges: vantle owners define custom badges, members holding MANAGE_ROLES
// award and revoke them, and anyone lists a user's badges.
#include <boost/asio/awaitable.hpp>

#include <string>
#include <tuple>
#include <vector>

#include "app/groups.hpp"
#include "app/state.hpp"
#include "domains/accounts/caller.hpp"
#include "domains/badges/records.hpp"
#include "error/app_error.hpp"
#include "pg/pool.hpp"
#include "web/extract.hpp"
#include "web/operation.hpp"
#include "web/reply.hpp"

namespace davrel::badges {

using AwardPath = web::Path<std::tuple<BadgeId, UserId>>;

// POST /api/v1/badges
boost::asio::awaitable<AppResult<web::Created<BadgeResponse>>> create_badge(davrel::auth::AuthUser caller, pg::Pool db,
                                                                           web::Json<CreateBadgeRequest> body);
// GET /api/v1/users/{username}/badges (public)
boost::asio::awaitable<AppResult<std::vector<UserBadgeResponse>>> list_user_badges(pg::Pool db,
                                                                                   web::Path<std::string> username);
// GET /api/v1/badges/vantle/{slug}
boost::asio::awaitable<AppResult<std::vector<BadgeResponse>>> list_vantle_badges(davrel::auth::AuthUser caller,
                                                                                 pg::Pool db,
                                                                                 web::Path<std::string> slug);
// POST /api/v1/badges/{badge_id}/award/{user_id}
boost::asio::awaitable<AppResult<web::NoContent>> award_badge(davrel::auth::AuthUser caller, pg::Pool db,
                                                              AwardPath path);
// DELETE /api/v1/badges/{badge_id}/award/{user_id}
boost::asio::awaitable<AppResult<web::NoContent>> revoke_badge(davrel::auth::AuthUser caller, pg::Pool db,
                                                               AwardPath path);

web::Operation create_badge_doc();
web::Operation list_user_badges_doc();
web::Operation list_vantle_badges_doc();
web::Operation award_badge_doc();
web::Operation revoke_badge_doc();

void register_routes(const app::Groups& groups);
std::vector<web::SchemaRef> schemas();

}  // namespace davrel::badges
