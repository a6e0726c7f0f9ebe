#include "domains/social/dms_routes.hpp"

#include <string>
#include <utility>

#include "domains/realtime/events/events.hpp"
#include "domains/realtime/events/publish.hpp"
#include "domains/social/paging.hpp"
#include "domains/social/rules.hpp"
#include "domains/social/store.hpp"

namespace davrel::social::dm {

using boost::asio::awaitable;

awaitable<AppResult<std::vector<ConversationResponse>>> list_conversations(auth::AuthUser caller, pg::Pool db) {
  auto rows = co_await store::conversations(db, caller.user_id);
  if (!rows) co_return err(std::move(rows).error());
  co_return std::move(*rows);
}

awaitable<AppResult<std::vector<DmResponse>>> get_dm_messages(auth::AuthUser caller, pg::Pool db,
                                                              web::Path<UserId> user_id,
                                                              web::Query<PaginationParams> query) {
  const auto w = paging::kDirectMessages.window(query->page, query->limit);
  const UserId other = *user_id;
  auto exists = co_await store::user_exists(db, other);
  if (!exists) co_return err(std::move(exists).error());
  if (!*exists) co_return err(AppError::not_found(std::string(rules::kUserNotFoundText)));
  // The history shows only once the pair has a conversation (with oneself,
  // never).
  auto talked = co_await store::conversation_exists(db, rules::ordered_pair(caller.user_id, other));
  if (!talked) co_return err(std::move(talked).error());
  if (!*talked || w.beyond) co_return std::vector<DmResponse>{};
  auto rows = co_await store::history(db, caller.user_id, other, w);
  if (!rows) co_return err(std::move(rows).error());
  co_return std::move(*rows);
}

awaitable<AppResult<web::Created<DmResponse>>> send_dm(auth::AuthUser caller, const app::AppState& state,
                                                       web::Path<UserId> user_id, web::Json<SendDmRequest> body) {
  const UserId recipient = *user_id;
  if (recipient == caller.user_id) co_return err(AppError::bad_request(std::string(rules::kSelfDmText)));
  if (auto refused = rules::check_content(body->content)) co_return err(AppError::bad_request(std::string(*refused)));
  const pg::Pool& db = state.db;
  auto name = co_await store::username_of(db, recipient);
  if (!name) co_return err(std::move(name).error());
  if (!*name) co_return err(AppError::not_found(std::string(rules::kUserNotFoundText)));

  auto sent = co_await store::send_message(db, caller.user_id, recipient, body->content);
  if (!sent) co_return err(std::move(sent).error());

  // Published once both rows are committed; a refused publish changes
  // nothing and the message stands (it is logged).
  const auto [user_a, user_b] = rules::ordered_pair(caller.user_id, recipient);
  realtime::publish(state.nats, realtime::subjects::dm(user_a, user_b),
                    realtime::dm_event(sent->id.uuid(), caller.user_id, caller.username, recipient, body->content,
                                       sent->created_at));
  co_return web::Created{DmResponse{.id = sent->id,
                                    .sender_id = caller.user_id,
                                    .sender_username = caller.username,
                                    .content = std::move(body->content),
                                    .created_at = sent->created_at}};
}

void register_routes(const app::Groups& groups) {
  auto& s = groups.signed_in;
  s.get("/api/v1/dm/conversations", DAVREL_HANDLER(dm::list_conversations), list_conversations_doc());
  s.get("/api/v1/dm/{user_id}/messages", DAVREL_HANDLER(dm::get_dm_messages), get_dm_messages_doc());
  s.post("/api/v1/dm/{user_id}/messages", DAVREL_HANDLER(dm::send_dm), send_dm_doc());
}

}  // namespace davrel::social::dm
