#include "domains/channels/messages_routes.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "app/groups.hpp"
#include "app/state.hpp"
#include "domains/accounts/caller.hpp"
#include "domains/channels/core.hpp"
#include "domains/ids.hpp"
#include "domains/channels/records.hpp"
#include "domains/channels/store.hpp"
#include "error/app_error.hpp"
#include "pg/pool.hpp"
#include "web/extract.hpp"
#include "web/reply.hpp"
#include "web/streamed.hpp"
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

constexpr std::int64_t kDefaultPageSize = 50;
constexpr std::int64_t kMaxPageSize = 100;

// The history's page size: 50 when absent, else the limit kept within 1..100.
constexpr std::int64_t page_size(std::optional<std::int64_t> limit) {
  if (!limit) return kDefaultPageSize;
  return *limit < 1 ? 1 : (*limit > kMaxPageSize ? kMaxPageSize : *limit);
}

// slug, text vantle, message
using MessagePath = web::Path<std::tuple<std::string, TextVantleId, MessageId>>;

constexpr std::string_view kEmptyContent = "Message content cannot be empty";
constexpr std::string_view kMessageNotFound = "Message not found";
constexpr std::string_view kNotAuthor = "Only the message author can edit";
constexpr std::string_view kCannotDelete = "Requires message ownership or MODERATE_MESSAGES permission";

// The slug's vantle and the text vantle in it; the checks edit and delete
// share before they look at the message.
awaitable<AppResult<VantleId>> locate(const pg::Pool& db, std::string slug, TextVantleId channel) {
  DAVREL_CO_TRY_BIND(v, co_await access::resolve_slug(db, std::move(slug)));
  DAVREL_CO_TRY(co_await core::require_channel(db, core::kTextVantles, channel.uuid(), v->id));
  co_return v->id;
}

awaitable<AppResult<UserId>> author_of(const pg::Pool& db, MessageId message, TextVantleId channel) {
  DAVREL_CO_TRY_BIND(author, co_await store::message_author(db, message, channel));
  if (!*author) co_return err(AppError::not_found(kMessageNotFound));
  co_return **author;
}

// GET /api/v1/vantles/{slug}/text-vantles/{text_vantle_id}/messages
awaitable<AppResult<web::Streamed<TextMessageResponse>>> get_messages(
    auth::AuthUser caller, pg::Pool db, web::Path<std::tuple<std::string, TextVantleId>> path,
    web::Query<MessageQueryParams> query) {
  const auto& [slug, channel] = *path;
  // The vantle, then membership, then the text vantle: a non-member learns
  // nothing about the vantle's channels.
  DAVREL_CO_TRY_BIND(access, co_await store::history_access(db, slug, caller.user_id, channel));
  if (!*access) co_return err(AppError::not_found(access::kVantleNotFound));
  if (!(*access)->member) co_return err(AppError::forbidden(access::kNotAMember));
  if (!(*access)->channel_found) co_return err(AppError::not_found(core::kTextVantles.not_found));
  DAVREL_CO_TRY_BIND(rows, co_await store::message_page(db, channel, query->before, page_size(query->limit)));
  co_return web::stream_page(std::move(*rows));
}

// PATCH /api/v1/vantles/{slug}/text-vantles/{text_vantle_id}/messages/{message_id}
awaitable<AppResult<TextMessageResponse>> edit_message(auth::AuthUser caller, const app::AppState& state,
                                                       MessagePath path, web::Json<EditMessageRequest> body) {
  auto& [slug, channel, message] = *path;
  if (channels::messages::is_blank(body->content)) co_return err(AppError::bad_request(kEmptyContent));
  if (channels::messages::too_long(body->content)) co_return err(AppError::bad_request(channels::messages::kMessageTooLongText));
  const pg::Pool& db = state.db;
  DAVREL_CO_TRY_BIND(vantle, co_await locate(db, std::move(slug), channel));
  DAVREL_CO_TRY_BIND(author, co_await author_of(db, message, channel));
  if (*author != caller.user_id) co_return err(AppError::forbidden(kNotAuthor));

  DAVREL_CO_TRY_BIND(edited, co_await channels::messages::edit(db, message, channel, caller.user_id, body->content));
  // Deleted since the author test: nothing changed, nothing to announce.
  if (!*edited) co_return err(AppError::not_found(kMessageNotFound));
  // Announced from the stored row, with its version. A failed publish does
  // not undo the stored edit; the reply stands.
  const auto& [row, change] = **edited;
  realtime::publish_text_edit(state.nats, *vantle, channel, row.content, row.edited_at.value_or(now()),
                              {message, change.version, change.after_previous});
  co_return std::move((*edited)->message);
}

// DELETE /api/v1/vantles/{slug}/text-vantles/{text_vantle_id}/messages/{message_id}
awaitable<AppResult<web::NoContent>> delete_message(auth::AuthUser caller, const app::AppState& state,
                                                    MessagePath path) {
  auto& [slug, channel, message] = *path;
  const pg::Pool& db = state.db;
  DAVREL_CO_TRY_BIND(vantle, co_await locate(db, std::move(slug), channel));
  DAVREL_CO_TRY_BIND(author, co_await author_of(db, message, channel));
  if (*author != caller.user_id) {
    DAVREL_CO_TRY(co_await access::require_permission(db, *vantle, caller.user_id, perms::MODERATE_MESSAGES,
                                                               std::string(kCannotDelete)));
  }
  // Deleted by another since the author test: only the deletion that
  // removed the row announces it; this one still succeeds, as it always
  // has (the message is gone either way).
  DAVREL_CO_TRY_BIND(deleted, co_await channels::messages::remove(db, message, channel));
  if (*deleted) {
    realtime::publish_text_delete(state.nats, *vantle, channel,
                                  {message, (*deleted)->version, (*deleted)->after_previous});
  }
  co_return web::NoContent{};
}

}  // namespace

void register_message_routes(const app::Groups& groups) {
  auto& s = groups.signed_in;
  s.get("/api/v1/vantles/{slug}/text-vantles/{text_vantle_id}/messages", DAVREL_HANDLER(text_vantles::get_messages),
        get_messages_doc());
  s.patch("/api/v1/vantles/{slug}/text-vantles/{text_vantle_id}/messages/{message_id}",
          DAVREL_HANDLER(text_vantles::edit_message), edit_message_doc());
  s.delete_("/api/v1/vantles/{slug}/text-vantles/{text_vantle_id}/messages/{message_id}",
            DAVREL_HANDLER(text_vantles::delete_message), delete_message_doc());
}

}  // namespace davrel::channels::text_vantles
