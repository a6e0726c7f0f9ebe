#pragma once
// Voice vantles: listing, creating, updating and deleting a vantle's voice
// channels, and who is in a voice room right now (from this instance's
// voice-room registry, which the realtime gateway fills).
#include "app/groups_fwd.hpp"
#include "web/operation.hpp"

namespace davrel::channels::voice_vantles {

web::Operation list_voice_vantles_doc();
web::Operation create_voice_vantle_doc();
web::Operation update_voice_vantle_doc();
web::Operation delete_voice_vantle_doc();
web::Operation get_voice_participants_doc();

void register_routes(const app::Groups& groups);

}  // namespace davrel::channels::voice_vantles
