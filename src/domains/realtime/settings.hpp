#pragma once
// The gateway's bounds per socket.
#include <chrono>

#include "config/config.hpp"

#include "domains/realtime/state/outbox.hpp"

namespace davrel::realtime {

struct GatewaySettings {
  // A write that takes longer closes the socket.
  std::chrono::milliseconds write_timeout{std::chrono::seconds(30)};
  // Without a frame from the client for half of this the server pings; after
  // all of it the socket is closed.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
  OutboxLimits outbox;
  // The largest message a client may send.
  std::size_t max_message_bytes = 16u << 20;

  // The defaults, with the settings' test-only overrides of the two
  // time-outs when given.
  static GatewaySettings from(const config::Config& settings);
};

}  // namespace davrel::realtime
