#include "domains/channels/messages_routes.hpp"

#include <algorithm>
#include <utility>

#include "domains/channels/core.hpp"
#include "domains/channels/store.hpp"
#include "domains/channels/message_rules.hpp"
#include "domains/channels/messages.hpp"
#include "domains/realtime/events/events.hpp"
#include "domains/realtime/events/publish.hpp"
#include "domains/access/permissions.hpp"
#include "domains/access/access.hpp"

namespace davrel::channels::text_vantles {

namespace perms = access::permissions;
using boost::asio::awaitable;

namespace {

constexpr std::string_view kEmptyContent = "Message content cannot be empty";
constexpr std::string_view kMessageNotFound = "Message not found";
constexpr std::string_view kNotAuthor = "Only the message author can edit";
constexpr std::string_view kCannotDelete = "Requires message ownership or MODERATE_MESSAGES permission";

// The slug's vantle and the text vantle in it; the checks edit and delete
// share before they look at the message.
awaitable<AppResult<VantleId>> locate(const pg::Pool& db, std::string slug, TextVantleId channel) {
  auto v = co_await access::resolve_slug(db, std::move(slug));
  if (!v) co_return err(std::move(v).error());
  if (auto ok = co_await core::require_channel(db, core::kTextVantles, channel.uuid(), v->id); !ok)
    co_return err(std::move(ok).error());
  co_return v->id;
}

awaitable<AppResult<UserId>> author_of(const pg::Pool& db, MessageId message, TextVantleId channel) {
  auto author = co_await store::message_author(db, message, channel);
  if (!author) co_return err(std::move(author).error());
  if (!*author) co_return err(AppError::not_found(std::string(kMessageNotFound)));
  co_return **author;
}

}  // namespace

awaitable<AppResult<std::vector<TextMessageResponse>>> get_messages(
    auth::AuthUser caller, pg::Pool db, web::Path<std::tuple<std::string, TextVantleId>> path,
    web::Query<MessageQueryParams> query) {
  const auto& [slug, channel] = *path;
  // The vantle, then membership, then the text vantle: a non-member learns
  // nothing about the vantle's channels.
  auto access = co_await store::history_access(db, slug, caller.user_id, channel);
  if (!access) co_return err(std::move(access).error());
  if (!*access) co_return err(AppError::not_found(std::string(access::kVantleNotFound)));
  if (!(*access)->member) co_return err(AppError::forbidden(std::string(access::kNotAMember)));
  if (!(*access)->channel_found) co_return err(AppError::not_found(std::string(core::kTextVantles.not_found)));
  auto rows = co_await store::message_page(db, channel, query->before, page_size(query->limit));
  if (!rows) co_return err(std::move(rows).error());
  // Read newest first; answered oldest first.
  std::reverse(rows->begin(), rows->end());
  co_return std::move(*rows);
}

awaitable<AppResult<TextMessageResponse>> edit_message(auth::AuthUser caller, const app::AppState& state,
                                                       MessagePath path, web::Json<EditMessageRequest> body) {
  auto& [slug, channel, message] = *path;
  if (channels::messages::is_blank(body->content)) co_return err(AppError::bad_request(std::string(kEmptyContent)));
  if (channels::messages::too_long(body->content))
    co_return err(AppError::bad_request(std::string(channels::messages::kMessageTooLongText)));
  const pg::Pool& db = state.db;
  auto vantle = co_await locate(db, std::move(slug), channel);
  if (!vantle) co_return err(std::move(vantle).error());
  auto author = co_await author_of(db, message, channel);
  if (!author) co_return err(std::move(author).error());
  if (*author != caller.user_id) co_return err(AppError::forbidden(std::string(kNotAuthor)));

  auto edited = co_await channels::messages::edit(db, message, channel, caller.user_id, body->content);
  if (!edited) co_return err(std::move(edited).error());
  // Deleted since the author test: nothing changed, nothing to announce.
  if (!*edited) co_return err(AppError::not_found(std::string(kMessageNotFound)));
  const auto& row = **edited;
  // A failed publish does not undo the stored edit; the reply stands.
  realtime::publish(state.nats, realtime::subjects::text_edit(*vantle, channel),
                    realtime::event::text_edit(message, *vantle, channel, row.content, row.edited_at.value_or(now())));
  co_return std::move(**edited);
}

awaitable<AppResult<web::NoContent>> delete_message(auth::AuthUser caller, const app::AppState& state,
                                                    MessagePath path) {
  auto& [slug, channel, message] = *path;
  const pg::Pool& db = state.db;
  auto vantle = co_await locate(db, std::move(slug), channel);
  if (!vantle) co_return err(std::move(vantle).error());
  auto author = co_await author_of(db, message, channel);
  if (!author) co_return err(std::move(author).error());
  if (*author != caller.user_id) {
    if (auto ok = co_await access::require_permission(db, *vantle, caller.user_id, perms::MODERATE_MESSAGES,
                                                      std::string(kCannotDelete));
        !ok)
      co_return err(std::move(ok).error());
  }
  auto deleted = co_await channels::messages::remove(db, message, channel);
  if (!deleted) co_return err(std::move(deleted).error());
  // Only the deletion that removed the row announces it.
  if (*deleted > 0) {
    realtime::publish(state.nats, realtime::subjects::text_delete(*vantle, channel),
                      realtime::event::text_delete(message, *vantle, channel));
  }
  co_return web::NoContent{};
}

}  // namespace davrel::channels::text_vantles
