#pragma once
// GET /api/v1/ws/connect: the one door into the realtime gateway, in the
// public group. The handler checks the handshake, signs the caller in by the
// session cookie or an access token in the `token` query parameter, answers
// 101 and hands the socket to the connection's bridge.
#include <optional>
#include <string>

#include "app/groups.hpp"
#include "http/message.hpp"
#include "web/frame.hpp"
#include "web/operation.hpp"

namespace davrel::realtime {

void register_routes(const app::Groups& groups);

web::Operation ws_connect_doc();

// The `dvl_session` value the gateway signs in with: first `cookie` header
// only, visible ASCII and tabs only, an empty piece skipped. None when the
// request carries an `origin` that may not use the cookie (another site's
// page could otherwise open a socket as its visitor).
std::optional<std::string> gateway_session_cookie(const http::Headers& headers, const web::Domains& domains);

// The Sec-WebSocket-Accept value for a Sec-WebSocket-Key.
std::string accept_key(std::string_view key);

}  // namespace davrel::realtime
