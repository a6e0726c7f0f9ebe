#pragma once
// Direct messages: the caller's conversations, the history with one user,
// and sending a message (stored, then published on the pair's NATS subject).
#include <boost/asio/awaitable.hpp>

#include <vector>

#include "app/groups.hpp"
#include "app/state.hpp"
#include "domains/accounts/caller.hpp"
#include "domains/social/dm_records.hpp"
#include "error/app_error.hpp"
#include "pg/pool.hpp"
#include "web/extract.hpp"
#include "web/operation.hpp"
#include "web/reply.hpp"

namespace davrel::social::dm {

// GET /api/v1/dm/conversations
boost::asio::awaitable<AppResult<std::vector<ConversationResponse>>> list_conversations(auth::AuthUser caller,
                                                                                       pg::Pool db);
// GET /api/v1/dm/{user_id}/messages
boost::asio::awaitable<AppResult<std::vector<DmResponse>>> get_dm_messages(auth::AuthUser caller, pg::Pool db,
                                                                           web::Path<UserId> user_id,
                                                                           web::Query<PaginationParams> query);
// POST /api/v1/dm/{user_id}/messages
boost::asio::awaitable<AppResult<web::Created<DmResponse>>> send_dm(auth::AuthUser caller, const app::AppState& state,
                                                                    web::Path<UserId> user_id,
                                                                    web::Json<SendDmRequest> body);

web::Operation list_conversations_doc();
web::Operation get_dm_messages_doc();
web::Operation send_dm_doc();

void register_routes(const app::Groups& groups);

}  // namespace davrel::social::dm
