/*
 * Serves the direct-message routes for signed-in callers. Both reads stream rows from the store,
 * and the history first checks that the other user exists and that the pair has talked. Sending
 * checks the request, stores the message and only then publishes an event, so subscribers hear of
 * stored messages only. A conversation is addressed by its two user ids in a fixed order, which
 * makes it the same one from either side.
 */
#include "domains/social/dms_routes.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <utility>
#include <vector>

#include "app/groups.hpp"
#include "app/state.hpp"
#include "domains/accounts/caller.hpp"
#include "domains/social/dm_records.hpp"
#include "domains/realtime/events/events.hpp"
#include "domains/realtime/events/publish.hpp"
#include "domains/social/paging.hpp"
#include "domains/social/rules.hpp"
#include "domains/social/store.hpp"
#include "error/app_error.hpp"
#include "pg/pool.hpp"
#include "web/extract.hpp"
#include "web/reply.hpp"
#include "web/streamed.hpp"

namespace davrel::social::dm {

using boost::asio::awaitable;

namespace {

// GET /api/v1/dm/conversations
awaitable<AppResult<web::Streamed<ConversationResponse>>> list_conversations(auth::AuthUser caller, pg::Pool db) {
  DAVREL_CO_TRY_BIND(rows, co_await store::conversations(db, caller.user_id));
  co_return co_await web::stream_list(std::move(*rows));
}

// GET /api/v1/dm/{user_id}/messages
awaitable<AppResult<web::Streamed<DmResponse>>> get_dm_messages(auth::AuthUser caller, pg::Pool db,
                                                                web::Path<UserId> user_id,
                                                                web::Query<PaginationParams> query) {
  // Worked out without the database: page 3 with no limit gives limit 50 and offset 100.
  const auto w = paging::kDirectMessages.window(query->page, query->limit);
  const UserId other = *user_id;
  // Asked first so that an unknown user gets a 404, while a known one without a conversation gets
  // an empty list.
  DAVREL_CO_TRY_BIND(exists, co_await store::user_exists(db, other));
  if (!*exists) co_return err(AppError::not_found(rules::kUserNotFoundText));
  // The history shows only once the pair has a conversation (with oneself,
  // never).
  DAVREL_CO_TRY_BIND(talked, co_await store::conversation_exists(db, rules::ordered_pair(caller.user_id, other)));
  // A window marked `beyond` has its offset set back to 0, so querying with it would return the
  // first page. The empty array is answered directly instead.
  if (!*talked || w.beyond) co_return web::Streamed<DmResponse>{http::Response::json(200, "[]")};
  DAVREL_CO_TRY_BIND(rows, co_await store::history(db, caller.user_id, other, w));
  co_return co_await web::stream_list(std::move(*rows));
}

// POST /api/v1/dm/{user_id}/messages
awaitable<AppResult<web::Created<DmResponse>>> send_dm(auth::AuthUser caller, const app::AppState& state,
                                                       web::Path<UserId> user_id, web::Json<SendDmRequest> body) {
  const UserId recipient = *user_id;
  // This check and the content check need no database, so a refused request costs no query.
  if (recipient == caller.user_id) co_return err(AppError::bad_request(rules::kSelfDmText));
  if (auto refused = rules::check_content(body->content)) co_return err(AppError::bad_request(*refused));
  const pg::Pool& db = state.db;
  // The name itself is not used further on; its absence is what shows that the recipient does not
  // exist.
  DAVREL_CO_TRY_BIND(name, co_await store::username_of(db, recipient));
  if (!*name) co_return err(AppError::not_found(rules::kUserNotFoundText));

  // A failed store returns from here, before anything is published.
  DAVREL_CO_TRY_BIND(sent, co_await store::send_message(db, caller.user_id, recipient, body->content));

  // Published once both rows are committed; a refused publish changes
  // nothing and the message stands (it is logged).
  const auto [user_a, user_b] = rules::ordered_pair(caller.user_id, recipient);
  // The ordered pair gives both directions of a conversation the same subject. This call reads
  // body->content and so has to stay ahead of the reply below, which moves that string away.
  realtime::publish(state.nats, realtime::subjects::dm(user_a, user_b),
                    realtime::dm_event(sent->id.uuid(), caller.user_id, caller.username, recipient, body->content,
                                       sent->created_at));
  // Built from values already at hand; only the id and the time come from the stored row, so no
  // second read is needed.
  co_return web::Created{DmResponse{.id = sent->id,
                                    .sender_id = caller.user_id,
                                    .sender_username = caller.username,
                                    .content = std::move(body->content),
                                    .created_at = sent->created_at}};
}

}  // namespace

// Registering in `signed_in` ties these routes to an authenticated caller, whom each handler takes
// as auth::AuthUser. Each path is paired with its handler and its description, so a renamed path
// parameter has to change in the description too.
void register_routes(const app::Groups& groups) {
  auto& s = groups.signed_in;
  s.get("/api/v1/dm/conversations", DAVREL_HANDLER(dm::list_conversations), list_conversations_doc());
  s.get("/api/v1/dm/{user_id}/messages", DAVREL_HANDLER(dm::get_dm_messages), get_dm_messages_doc());
  s.post("/api/v1/dm/{user_id}/messages", DAVREL_HANDLER(dm::send_dm), send_dm_doc());
}

}  // namespace davrel::social::dm
