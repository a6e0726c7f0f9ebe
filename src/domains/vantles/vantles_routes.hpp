/*
 * Declares the vantle handlers, the descriptions of their routes and register_routes, which joins
 * the two. A handler's parameters state what it takes from a request, such as the caller, path,
 * query or JSON body, and which services it uses; its result type states the success answer, with
 * AppError for the failures. The descriptions add the texts and status codes that these types
 * cannot express. register_routes is the entry point: it puts each handler and its description on
 * a route group.
 */
#pragma once
// Communities: creating, discovering, reading, updating and deleting
// vantles, joining and leaving them, and moderating their members.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "app/groups.hpp"
#include "domains/vantles/records.hpp"
#include "app/state.hpp"
#include "domains/accounts/caller.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"
#include "error/app_error.hpp"
#include "json/json.hpp"
#include "pg/pool.hpp"
#include "web/extract.hpp"
#include "web/operation.hpp"
#include "web/reply.hpp"

namespace davrel::vantles {

using MessageResponse = web::MessageResponse;

// Path parameters of the member moderation routes: slug, target user.
using MemberPath = web::Path<std::tuple<std::string, UserId>>;

// POST /api/v1/vantles
boost::asio::awaitable<AppResult<web::Created<VantleResponse>>> create_vantle(davrel::auth::AuthUser caller, pg::Pool db,
                                                                              web::Json<CreateVantleRequest> body);
// GET /api/v1/vantles
boost::asio::awaitable<AppResult<std::vector<VantleResponse>>> list_my_vantles(davrel::auth::AuthUser caller, pg::Pool db,
                                                                               web::Query<PaginationParams> query);
// GET /api/v1/vantles/discover (public)
boost::asio::awaitable<AppResult<std::vector<VantleResponse>>> discover_vantles(pg::Pool db,
                                                                                web::Query<DiscoverParams> query);
// GET /api/v1/vantles/{slug}
boost::asio::awaitable<AppResult<VantleResponse>> get_vantle(davrel::auth::AuthUser caller, pg::Pool db,
                                                             web::Path<std::string> slug);
// PATCH /api/v1/vantles/{slug}
boost::asio::awaitable<AppResult<VantleResponse>> update_vantle(davrel::auth::AuthUser caller, pg::Pool db,
                                                                web::Path<std::string> slug,
                                                                web::Json<UpdateVantleRequest> body);
// DELETE /api/v1/vantles/{slug}
boost::asio::awaitable<AppResult<MessageResponse>> delete_vantle(davrel::auth::AuthUser caller, pg::Pool db,
                                                                 web::Path<std::string> slug);
// POST /api/v1/vantles/{slug}/join
boost::asio::awaitable<AppResult<MessageResponse>> join_vantle(davrel::auth::AuthUser caller, pg::Pool db,
                                                               web::Path<std::string> slug);
// POST /api/v1/vantles/{slug}/leave
boost::asio::awaitable<AppResult<MessageResponse>> leave_vantle(davrel::auth::AuthUser caller, pg::Pool db,
                                                                access::StorageCheck check_storage,
                                                                web::Path<std::string> slug);
// GET /api/v1/vantles/{slug}/members
boost::asio::awaitable<AppResult<std::vector<MemberResponse>>> list_members(davrel::auth::AuthUser caller, pg::Pool db,
                                                                            web::Path<std::string> slug,
                                                                            web::Query<PaginationParams> query);
// POST /api/v1/vantles/{slug}/kick/{user_id}
boost::asio::awaitable<AppResult<web::NoContent>> kick_member(davrel::auth::AuthUser caller, const app::AppState& state,
                                                              MemberPath path);
// POST /api/v1/vantles/{slug}/mute/{user_id}
boost::asio::awaitable<AppResult<MessageResponse>> mute_member(davrel::auth::AuthUser caller, const app::AppState& state,
                                                               MemberPath path, web::Json<MuteRequest> body);
// POST /api/v1/vantles/{slug}/unmute/{user_id}
boost::asio::awaitable<AppResult<MessageResponse>> unmute_member(davrel::auth::AuthUser caller, const app::AppState& state,
                                                                 MemberPath path);

// The twelve descriptions are defined in vantles_docs.cpp, apart from the handlers. They take no
// arguments and return a new Operation by value, which register_routes passes on beside the
// handler. When a handler gains or loses a status code, its description has to be changed by hand.
web::Operation create_vantle_doc();
web::Operation list_my_vantles_doc();
// Belongs to the one route on the public group; the other eleven descriptions go with signed-in
// routes.
web::Operation discover_vantles_doc();
web::Operation get_vantle_doc();
web::Operation update_vantle_doc();
web::Operation delete_vantle_doc();
web::Operation join_vantle_doc();
web::Operation leave_vantle_doc();
web::Operation list_members_doc();
// This and the two after it describe paths with a {user_id} behind the slug, so they list both
// parameters, in the order of MemberPath.
web::Operation kick_member_doc();
web::Operation mute_member_doc();
web::Operation unmute_member_doc();

// Uses two members of groups: signed_in for eleven routes and pub for discovery. Moving a route
// between them changes who can reach it, so the handler's AuthUser parameter has to be considered
// along with it.
void register_routes(const app::Groups& groups);

}  // namespace davrel::vantles
