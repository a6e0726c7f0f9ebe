#pragma once
// The authentication guards: that of the signed-in and administrator groups,
// and the socket group's, which refuses nobody.
//
// require_auth admits a request by the `dvl_session` cookie (a live session
// in Valkey, renewed on the way) or, when the cookie names no session, by
// an access token in `authorization: Bearer …`, and attaches the caller.
#include <optional>
#include <string>

#include "config/config.hpp"
#include "http/message.hpp"
#include "valkey/connection.hpp"
#include "web/frame.hpp"
#include "web/route_table.hpp"
#include "web/turns.hpp"

namespace davrel::auth::middleware {

// The session id of the first `dvl_session=` piece of the first `cookie`
// header, even when empty; nothing when the header holds a byte outside tab
// and visible ASCII.
std::optional<std::string> extract_session_cookie(const http::Headers& headers);

// `domains` decides which origins may send cookie-authenticated requests
// that change something: the session cookie is SameSite=None, so a
// cross-site page could otherwise act with it. `jwt_secret` is asked at every
// request, so a changed secret applies from the next one on.
web::Middleware require_auth(valkey::Connection valkey, web::Domains domains, config::SecretSource jwt_secret);

// The `dvl_session` value a WebSocket upgrade signs in with: first `cookie`
// header only, visible ASCII and tabs only, an empty piece skipped. None
// when the request carries an `origin` that may not use the cookie (another
// site's page could otherwise open a socket as its visitor).
std::optional<std::string> socket_session_cookie(const http::Headers& headers, const web::Domains& domains);

// The socket group's guard: attaches the caller named by the session cookie
// (socket_session_cookie) or, failing that, by an access token in the
// `token` query parameter, and lets every request through, named or not; the
// handler answers one it could not name. A socket's upgrade thus takes its
// account's turn, not its address's, before its handler runs.
web::Middleware identify_socket_caller(valkey::Connection valkey, web::Domains domains,
                                       config::SecretSource jwt_secret);

// Names the account of a request on a route no guard signs in (a public
// list, say) for its client's turns and the database pool's line: the
// session cookie when it names a live session, else a valid access token;
// none otherwise. It admits nothing: the route stays public.
web::IdentifyCaller identify_caller(valkey::Connection valkey, config::SecretSource jwt_secret);

}  // namespace davrel::auth::middleware
