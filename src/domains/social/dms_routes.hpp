#pragma once
// Direct messages: the caller's conversations, the history with one user,
// and sending a message (stored, then published on the pair's NATS subject).
#include "app/groups_fwd.hpp"
#include "web/operation.hpp"

namespace davrel::social::dm {

web::Operation list_conversations_doc();
web::Operation get_dm_messages_doc();
web::Operation send_dm_doc();

void register_routes(const app::Groups& groups);

}  // namespace davrel::social::dm
