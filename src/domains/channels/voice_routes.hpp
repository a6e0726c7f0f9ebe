/*
 * Gives the signatures of the voice-vantle handlers, the builders of their API descriptions and
 * the function that registers the routes. The handler signatures show what each request needs: a
 * signed-in caller, a path, a JSON body for creating and updating, and either the database pool
 * or, for participants, the whole application state, since the voice registry is reached through
 * it. Results come back as AppResult, so a refusal travels as a value.
 */
#pragma once
// Voice vantles: listing, creating, updating and deleting a vantle's voice
// channels, and who is in a voice room right now (from this instance's
// voice-room registry, which the realtime gateway fills).
#include <boost/asio/awaitable.hpp>

#include <string>
#include <tuple>
#include <vector>

#include "app/groups.hpp"
#include "app/state.hpp"
#include "domains/accounts/caller.hpp"
#include "domains/ids.hpp"
#include "domains/channels/records.hpp"
#include "domains/realtime/state/voice.hpp"
#include "error/app_error.hpp"
#include "pg/pool.hpp"
#include "web/extract.hpp"
#include "web/operation.hpp"
#include "web/reply.hpp"

namespace davrel::channels::voice_vantles {

using MessageResponse = web::MessageResponse;
// slug, voice vantle
using VoiceVantlePath = web::Path<std::tuple<std::string, VoiceVantleId>>;

// GET /api/v1/vantles/{slug}/voice-vantles
boost::asio::awaitable<AppResult<std::vector<VoiceVantleResponse>>> list_voice_vantles(auth::AuthUser caller,
                                                                                       pg::Pool db,
                                                                                       web::Path<std::string> slug);
// POST /api/v1/vantles/{slug}/voice-vantles
boost::asio::awaitable<AppResult<web::Created<VoiceVantleResponse>>> create_voice_vantle(
    auth::AuthUser caller, pg::Pool db, web::Path<std::string> slug, web::Json<CreateVoiceVantleRequest> body);
// PATCH /api/v1/vantles/{slug}/voice-vantles/{voice_vantle_id}
boost::asio::awaitable<AppResult<MessageResponse>> update_voice_vantle(auth::AuthUser caller, pg::Pool db,
                                                                       VoiceVantlePath path,
                                                                       web::Json<UpdateVoiceVantleRequest> body);
// DELETE /api/v1/vantles/{slug}/voice-vantles/{voice_vantle_id}
boost::asio::awaitable<AppResult<MessageResponse>> delete_voice_vantle(auth::AuthUser caller, pg::Pool db,
                                                                       VoiceVantlePath path);
// GET /api/v1/vantles/{slug}/voice-vantles/{voice_vantle_id}/participants
boost::asio::awaitable<AppResult<std::vector<realtime::VoiceParticipant>>> get_voice_participants(
    auth::AuthUser caller, const app::AppState& state, VoiceVantlePath path);

// One description builder for each route. They take no arguments and read no request state, so
// register_routes can call them while it sets up the routes.
web::Operation list_voice_vantles_doc();
web::Operation create_voice_vantle_doc();
web::Operation update_voice_vantle_doc();
web::Operation delete_voice_vantle_doc();
// Describes the one route here whose answer comes from live state and not from stored rows.
web::Operation get_voice_participants_doc();

// Adds the routes to the signed-in group of the given groups. A new route needs its handler, its
// description and a line in this function.
void register_routes(const app::Groups& groups);

}  // namespace davrel::channels::voice_vantles
