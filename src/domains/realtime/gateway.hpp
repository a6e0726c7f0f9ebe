#pragma once
// GET /api/v1/ws/connect: the one door into the realtime gateway, in the
// socket group, whose guard names the caller by the session cookie or an
// access token in the `token` query parameter. The handler checks the
// handshake, refuses a caller the guard could not name, answers 101 and
// hands the socket to the connection's bridge.
#include <optional>
#include <string>

#include "app/groups.hpp"
#include "http/message.hpp"
#include "web/frame.hpp"
#include "web/operation.hpp"

namespace davrel::realtime {

void register_routes(const app::Groups& groups);

web::Operation ws_connect_doc();

// The Sec-WebSocket-Accept value for a Sec-WebSocket-Key.
std::string accept_key(std::string_view key);

}  // namespace davrel::realtime
