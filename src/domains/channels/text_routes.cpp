/*
 * Serves the list, creation, update and deletion of a vantle's text channels to signed-in callers.
 * Each handler takes the slug from the path and hands it with the caller to the channel core,
 * which resolves the vantle before anything is read or written. Listing and creation then go
 * through the store, while update and deletion are left whole to the core, told by kTextVantles
 * which kind of channel is meant. Registration also brings in the message routes.
 */
#include "domains/channels/text_routes.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "app/groups.hpp"
#include "domains/accounts/caller.hpp"
#include "domains/channels/core.hpp"
#include "domains/ids.hpp"
#include "domains/channels/messages_routes.hpp"
#include "domains/channels/records.hpp"
#include "domains/channels/store.hpp"
#include "error/app_error.hpp"
#include "pg/pool.hpp"
#include "web/extract.hpp"
#include "web/reply.hpp"
#include "web/streamed.hpp"

namespace davrel::channels::text_vantles {

using MessageResponse = web::MessageResponse;
// slug, text vantle
using TextVantlePath = web::Path<std::tuple<std::string, TextVantleId>>;

using boost::asio::awaitable;

namespace {

// GET /api/v1/vantles/{slug}/text-vantles
awaitable<AppResult<web::Streamed<TextVantleResponse>>> list_text_vantles(auth::AuthUser caller, pg::Pool db,
                                                                          web::Path<std::string> slug) {
  DAVREL_CO_TRY_BIND(vantle, co_await core::resolve_visible(db, std::move(*slug), caller.user_id));
  // Queried by the id that resolve_visible gave, so a refusal there ends the request before any
  // channel is read.
  DAVREL_CO_TRY_BIND(rows, co_await store::list_text_vantles(db, *vantle));
  co_return co_await web::stream_list(std::move(*rows));
}

// POST /api/v1/vantles/{slug}/text-vantles
awaitable<AppResult<web::Created<TextVantleResponse>>> create_text_vantle(auth::AuthUser caller, pg::Pool db,
                                                                          web::Path<std::string> slug,
                                                                          web::Json<CreateTextVantleRequest> body) {
  const auto& req = *body;
  // Needs no database, so a bad topic is refused before the first query.
  DAVREL_CO_TRY(core::validate_topic(req.topic));
  DAVREL_CO_TRY_BIND(vantle, co_await core::prepare_create(db, core::kTextVantles, std::move(*slug), caller.user_id,
                                                           req.name, req.section_id));
  // Settled once, so the stored row and the answer below carry the same position: 0 when the
  // request has none, 7 when it says 7.
  const std::int32_t position = req.position.value_or(0);
  DAVREL_CO_TRY_BIND(id, co_await store::insert_text_vantle(db, *vantle, req, position));
  // Built from the request and the new id without reading the row back; a column that the insert
  // changed or defaulted would have to be returned by the statement to show here. The count is 0
  // since no message can refer to a text vantle just made.
  co_return web::Created{TextVantleResponse{.id = *id,
                                            .vantle_id = *vantle,
                                            .section_id = req.section_id,
                                            .name = req.name,
                                            .topic = req.topic,
                                            .position = position,
                                            .message_count = 0}};
}

// PATCH /api/v1/vantles/{slug}/text-vantles/{text_vantle_id}
awaitable<AppResult<MessageResponse>> update_text_vantle(auth::AuthUser caller, pg::Pool db, TextVantlePath path,
                                                         web::Json<UpdateTextVantleRequest> body) {
  auto& [slug, id] = *path;
  const auto& req = *body;
  DAVREL_CO_TRY(core::validate_topic(req.topic));
  // The lambda adds the columns that only text vantles have to be set here, beside the name and
  // section passed directly. It holds `req` by reference, which is sound because `body` lives in
  // this coroutine until the awaited update ends.
  co_return co_await core::update(db, core::kTextVantles, std::move(slug), caller.user_id, id.uuid(), req.name,
                                  req.section_id, [&](pg::SetList& set) {
                                    // An absent topic and a null one look the same here, as an
                                    // empty optional; section_id is a Patch so that null can mean
                                    // clearing it.
                                    set.set_if("topic", req.topic);
                                    set.set_if("position", req.position);
                                  });
}

// DELETE /api/v1/vantles/{slug}/text-vantles/{text_vantle_id}
awaitable<AppResult<MessageResponse>> delete_text_vantle(auth::AuthUser caller, pg::Pool db, TextVantlePath path) {
  auto& [slug, id] = *path;
  // The id goes as a bare uuid because the core's functions serve more than one kind of channel;
  // kTextVantles must go with it.
  co_return co_await core::remove(db, core::kTextVantles, std::move(slug), caller.user_id, id.uuid());
}

}  // namespace

void register_routes(const app::Groups& groups) {
  auto& s = groups.signed_in;
  s.get("/api/v1/vantles/{slug}/text-vantles", DAVREL_HANDLER(text_vantles::list_text_vantles),
        list_text_vantles_doc());
  s.post("/api/v1/vantles/{slug}/text-vantles", DAVREL_HANDLER(text_vantles::create_text_vantle),
         create_text_vantle_doc());
  s.patch("/api/v1/vantles/{slug}/text-vantles/{text_vantle_id}", DAVREL_HANDLER(text_vantles::update_text_vantle),
          update_text_vantle_doc());
  s.delete_("/api/v1/vantles/{slug}/text-vantles/{text_vantle_id}", DAVREL_HANDLER(text_vantles::delete_text_vantle),
            delete_text_vantle_doc());
  // The history, edit and delete routes of messages are registered through this call, with the
  // same groups.
  register_message_routes(groups);
}

}  // namespace davrel::channels::text_vantles
