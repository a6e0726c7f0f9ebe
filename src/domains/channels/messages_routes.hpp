#pragma once
// A text vantle's messages over HTTP: the paged history, and edits and
// deletions with the same live notices the realtime gateway sends. Part of
// the text vantle module (registered by text_routes.cpp).
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "app/state.hpp"
#include "domains/accounts/caller.hpp"
#include "domains/ids.hpp"
#include "domains/channels/records.hpp"
#include "error/app_error.hpp"
#include "pg/pool.hpp"
#include "web/extract.hpp"
#include "web/operation.hpp"
#include "web/reply.hpp"

namespace davrel::channels::text_vantles {

inline constexpr std::int64_t kDefaultPageSize = 50;
inline constexpr std::int64_t kMaxPageSize = 100;

// The history's page size: 50 when absent, else the limit kept within 1..100.
constexpr std::int64_t page_size(std::optional<std::int64_t> limit) {
  if (!limit) return kDefaultPageSize;
  return *limit < 1 ? 1 : (*limit > kMaxPageSize ? kMaxPageSize : *limit);
}

// slug, text vantle, message
using MessagePath = web::Path<std::tuple<std::string, TextVantleId, MessageId>>;

// GET /api/v1/vantles/{slug}/text-vantles/{text_vantle_id}/messages
boost::asio::awaitable<AppResult<std::vector<TextMessageResponse>>> get_messages(
    auth::AuthUser caller, pg::Pool db, web::Path<std::tuple<std::string, TextVantleId>> path,
    web::Query<MessageQueryParams> query);
// PATCH /api/v1/vantles/{slug}/text-vantles/{text_vantle_id}/messages/{message_id}
boost::asio::awaitable<AppResult<TextMessageResponse>> edit_message(auth::AuthUser caller,
                                                                    const app::AppState& state, MessagePath path,
                                                                    web::Json<EditMessageRequest> body);
// DELETE /api/v1/vantles/{slug}/text-vantles/{text_vantle_id}/messages/{message_id}
boost::asio::awaitable<AppResult<web::NoContent>> delete_message(auth::AuthUser caller, const app::AppState& state,
                                                                 MessagePath path);

web::Operation get_messages_doc();
web::Operation edit_message_doc();
web::Operation delete_message_doc();

}  // namespace davrel::channels::text_vantles
