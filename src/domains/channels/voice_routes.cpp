#include "domains/channels/voice_routes.hpp"

#include <utility>

#include "domains/channels/core.hpp"
#include "domains/channels/store.hpp"

namespace davrel::channels::voice_vantles {

using boost::asio::awaitable;

awaitable<AppResult<std::vector<VoiceVantleResponse>>> list_voice_vantles(auth::AuthUser caller, pg::Pool db,
                                                                          web::Path<std::string> slug) {
  auto vantle = co_await core::resolve_visible(db, std::move(*slug), caller.user_id);
  if (!vantle) co_return err(std::move(vantle).error());
  auto rows = co_await store::list_voice_vantles(db, *vantle);
  if (!rows) co_return err(std::move(rows).error());
  co_return std::move(*rows);
}

awaitable<AppResult<web::Created<VoiceVantleResponse>>> create_voice_vantle(auth::AuthUser caller, pg::Pool db,
                                                                            web::Path<std::string> slug,
                                                                            web::Json<CreateVoiceVantleRequest> body) {
  const auto& req = *body;
  auto vantle = co_await core::prepare_create(db, core::kVoiceVantles, std::move(*slug), caller.user_id, req.name,
                                              req.section_id);
  if (!vantle) co_return err(std::move(vantle).error());
  const std::int32_t user_limit = req.user_limit.value_or(0);
  const std::int32_t position = req.position.value_or(0);
  auto id = co_await store::insert_voice_vantle(db, *vantle, req, user_limit, position);
  if (!id) co_return err(std::move(id).error());
  co_return web::Created{VoiceVantleResponse{.id = *id,
                                             .vantle_id = *vantle,
                                             .section_id = req.section_id,
                                             .name = req.name,
                                             .user_limit = user_limit,
                                             .position = position}};
}

awaitable<AppResult<MessageResponse>> update_voice_vantle(auth::AuthUser caller, pg::Pool db, VoiceVantlePath path,
                                                          web::Json<UpdateVoiceVantleRequest> body) {
  auto& [slug, id] = *path;
  const auto& req = *body;
  co_return co_await core::update(db, core::kVoiceVantles, std::move(slug), caller.user_id, id.uuid(), req.name,
                                  req.section_id, [&](pg::SetList& set) {
                                    set.set_if("user_limit", req.user_limit);
                                    set.set_if("position", req.position);
                                  });
}

awaitable<AppResult<MessageResponse>> delete_voice_vantle(auth::AuthUser caller, pg::Pool db, VoiceVantlePath path) {
  auto& [slug, id] = *path;
  co_return co_await core::remove(db, core::kVoiceVantles, std::move(slug), caller.user_id, id.uuid());
}

awaitable<AppResult<std::vector<realtime::VoiceParticipant>>> get_voice_participants(auth::AuthUser caller,
                                                                                     const app::AppState& state,
                                                                                     VoiceVantlePath path) {
  auto& [slug, id] = *path;
  auto vantle = co_await core::resolve_visible(state.db, std::move(slug), caller.user_id);
  if (!vantle) co_return err(std::move(vantle).error());
  if (auto ok = co_await core::require_channel(state.db, core::kVoiceVantles, id.uuid(), *vantle); !ok)
    co_return err(std::move(ok).error());
  // Both statements are done; the registry's lock is held for the copy only.
  co_return state.voice.get_participants(id);
}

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
