#pragma once
// A vantle's invite codes (list, create, delete) and joining by code, which
// admits to private vantles as well.
#include <boost/asio/awaitable.hpp>

#include <string>
#include <tuple>
#include <vector>

#include "app/groups.hpp"
#include "domains/accounts/caller.hpp"
#include "domains/roles/records.hpp"
#include "error/app_error.hpp"
#include "pg/pool.hpp"
#include "web/extract.hpp"
#include "web/operation.hpp"
#include "web/reply.hpp"

namespace davrel::invites {

using MessageResponse = web::MessageResponse;
using InvitePath = web::Path<std::tuple<std::string, InviteId>>;

// GET /api/v1/vantles/{slug}/invites
boost::asio::awaitable<AppResult<std::vector<InviteResponse>>> list_invites(auth::AuthUser caller, pg::Pool db,
                                                                            web::Path<std::string> slug);
// POST /api/v1/vantles/{slug}/invites
boost::asio::awaitable<AppResult<web::Created<InviteResponse>>> create_invite(auth::AuthUser caller, pg::Pool db,
                                                                              web::Path<std::string> slug,
                                                                              web::Json<CreateInviteRequest> body);
// DELETE /api/v1/vantles/{slug}/invites/{invite_id}
boost::asio::awaitable<AppResult<MessageResponse>> delete_invite(auth::AuthUser caller, pg::Pool db, InvitePath path);
// POST /api/v1/invites/{code}
boost::asio::awaitable<AppResult<InviteAcceptResponse>> accept_invite(auth::AuthUser caller, pg::Pool db,
                                                                      web::Path<std::string> code);

web::Operation list_invites_doc();
web::Operation create_invite_doc();
web::Operation delete_invite_doc();
web::Operation accept_invite_doc();

void register_routes(const app::Groups& groups);

}  // namespace davrel::invites
