/*
 * Handles the HTTP routes for a vantle's voice channels and attaches them to the group for
 * signed-in callers. Each handler first passes the slug and the caller's id to the shared channel
 * core, and goes on only when that succeeds. Listing and creating then use the voice store, while
 * updating and deleting are left wholly to the core, with core::kVoiceVantles telling it which
 * kind of channel is meant. The participants route reads the database only to check access, and
 * takes its answer from the in-memory voice registry.
 */
#include "domains/channels/voice_routes.hpp"

#include <boost/asio/awaitable.hpp>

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
#include "domains/realtime/state/voice.hpp"
#include "error/app_error.hpp"
#include "pg/pool.hpp"
#include "web/extract.hpp"
#include "web/reply.hpp"
#include "web/streamed.hpp"

namespace davrel::channels::voice_vantles {

using MessageResponse = web::MessageResponse;
// slug, voice vantle
using VoiceVantlePath = web::Path<std::tuple<std::string, VoiceVantleId>>;

using boost::asio::awaitable;

namespace {

// GET /api/v1/vantles/{slug}/voice-vantles
awaitable<AppResult<web::Streamed<VoiceVantleResponse>>> list_voice_vantles(auth::AuthUser caller, pg::Pool db,
                                                                            web::Path<std::string> slug) {
  // The slug can be moved out of the path because nothing after this needs it; from here on the
  // vantle is known by its id.
  DAVREL_CO_TRY_BIND(vantle, co_await core::resolve_visible(db, std::move(*slug), caller.user_id));
  DAVREL_CO_TRY_BIND(rows, co_await store::list_voice_vantles(db, *vantle));
  co_return co_await web::stream_list(std::move(*rows));
}

// POST /api/v1/vantles/{slug}/voice-vantles
awaitable<AppResult<web::Created<VoiceVantleResponse>>> create_voice_vantle(auth::AuthUser caller, pg::Pool db,
                                                                            web::Path<std::string> slug,
                                                                            web::Json<CreateVoiceVantleRequest> body) {
  // This refers into body, a by-value parameter kept in the coroutine frame, so it stays valid
  // across the awaits below.
  const auto& req = *body;
  // The core sees the name and the section before anything is written, so a refusal here leaves no
  // row behind.
  DAVREL_CO_TRY_BIND(vantle, co_await core::prepare_create(db, core::kVoiceVantles, std::move(*slug), caller.user_id,
                                                           req.name, req.section_id));
  // An absent limit becomes 0 once, here, and the same value goes to both the insert and the
  // reply. A body with only a name is thus stored and answered with user_limit 0 and position 0.
  const std::int32_t user_limit = req.user_limit.value_or(0);
  const std::int32_t position = req.position.value_or(0);
  DAVREL_CO_TRY_BIND(id, co_await store::insert_voice_vantle(db, *vantle, req, user_limit, position));
  // The reply is put together from the request and the new id, without reading the row back. A
  // field added to the response has to be filled in here as well.
  co_return web::Created{VoiceVantleResponse{.id = *id,
                                             .vantle_id = *vantle,
                                             .section_id = req.section_id,
                                             .name = req.name,
                                             .user_limit = user_limit,
                                             .position = position}};
}

// PATCH /api/v1/vantles/{slug}/voice-vantles/{voice_vantle_id}
awaitable<AppResult<MessageResponse>> update_voice_vantle(auth::AuthUser caller, pg::Pool db, VoiceVantlePath path,
                                                          web::Json<UpdateVoiceVantleRequest> body) {
  // The binding is not const so that the slug can be moved on; the id is only read.
  auto& [slug, id] = *path;
  const auto& req = *body;
  // Name and section go to the core as arguments because they are common to the channel kinds,
  // while the callback adds the columns that voice vantles have. It captures by reference, which
  // holds because the call is awaited before this frame ends.
  co_return co_await core::update(db, core::kVoiceVantles, std::move(slug), caller.user_id, id.uuid(), req.name,
                                  req.section_id, [&](pg::SetList& set) {
                                    // The optional is passed on as it is, without value_or(0) as
                                    // in creation: for an update, an absent field must not turn
                                    // into a stored 0.
                                    set.set_if("user_limit", req.user_limit);
                                    set.set_if("position", req.position);
                                  });
}

// DELETE /api/v1/vantles/{slug}/voice-vantles/{voice_vantle_id}
awaitable<AppResult<MessageResponse>> delete_voice_vantle(auth::AuthUser caller, pg::Pool db, VoiceVantlePath path) {
  auto& [slug, id] = *path;
  co_return co_await core::remove(db, core::kVoiceVantles, std::move(slug), caller.user_id, id.uuid());
}

// GET /api/v1/vantles/{slug}/voice-vantles/{voice_vantle_id}/participants
awaitable<AppResult<std::vector<realtime::VoiceParticipant>>> get_voice_participants(auth::AuthUser caller,
                                                                                     const app::AppState& state,
                                                                                     VoiceVantlePath path) {
  // The id is used twice below, for the check and for the lookup, so only the slug is moved.
  auto& [slug, id] = *path;
  DAVREL_CO_TRY_BIND(vantle, co_await core::resolve_visible(state.db, std::move(slug), caller.user_id));
  // The registry is asked by channel id alone, so this check is what ties the id to the vantle the
  // caller may see. Without it, an id from another vantle would return that room's participants.
  DAVREL_CO_TRY(co_await core::require_channel(state.db, core::kVoiceVantles, id.uuid(), *vantle));
  // Both statements are done; the registry's lock is held for the copy only.
  co_return state.voice.get_participants(id);
}

}  // namespace

// Each call joins a path, a handler and its description. The placeholders stand in the order of
// the handler's path tuple, slug first and then the id, and their names match those in the
// descriptions.
void register_routes(const app::Groups& groups) {
  auto& s = groups.signed_in;
  s.get("/api/v1/vantles/{slug}/voice-vantles", DAVREL_HANDLER(voice_vantles::list_voice_vantles),
        list_voice_vantles_doc());
  s.post("/api/v1/vantles/{slug}/voice-vantles", DAVREL_HANDLER(voice_vantles::create_voice_vantle),
         create_voice_vantle_doc());
  s.patch("/api/v1/vantles/{slug}/voice-vantles/{voice_vantle_id}",
          DAVREL_HANDLER(voice_vantles::update_voice_vantle), update_voice_vantle_doc());
  s.delete_("/api/v1/vantles/{slug}/voice-vantles/{voice_vantle_id}",
            DAVREL_HANDLER(voice_vantles::delete_voice_vantle), delete_voice_vantle_doc());
  s.get("/api/v1/vantles/{slug}/voice-vantles/{voice_vantle_id}/participants",
        DAVREL_HANDLER(voice_vantles::get_voice_participants), get_voice_participants_doc());
}

}  // namespace davrel::channels::voice_vantles
