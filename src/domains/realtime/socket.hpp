#pragma once
// The WebSocket transport of one connection, once the HTTP layer has
// answered the handshake: the socket's reader (the connection's own
// coroutine, handing each text frame to the bridge) and its writer (draining
// the outbox). Beast stays inside socket.cpp.
#include <boost/asio/awaitable.hpp>

#include <memory>

#include "common/stop.hpp"
#include "http/upgrade.hpp"
#include "domains/realtime/bridge.hpp"
#include "domains/realtime/settings.hpp"
#include "domains/realtime/state/account_sockets.hpp"

namespace davrel::realtime {

// Holds `slot`, the socket's place in its account's bound, until the
// connection has ended and its TCP socket is closed. When the server stops
// (`stop`), the frames already queued go out, then the socket closes with
// 1001 (going away).
boost::asio::awaitable<void> run_socket(std::shared_ptr<http::UpgradedConnection> conn, Services services,
                                        Identity identity, GatewaySettings settings, SocketSlot slot,
                                        Stopper::Watch stop = {});

}  // namespace davrel::realtime
