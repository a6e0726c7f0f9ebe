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
  // The largest message a client may send, partial frames included: a
  // frame whose header announces more is refused with close code 1009
  // before its payload is read. The largest message of the client protocol
  // is a text_edit whose content is at the content bound, 10,000 bytes of
  // UTF-8. Escaped as JSON, a byte of it takes at most six: a control
  // character is written as \u0001 and so on (JSON.stringify does that), a
  // 4-byte character as a 12-byte surrogate pair (three a byte); so 60,000
  // bytes.
  // The rest of the frame ("type", three ids, the member names) is 192 bytes
  // written compactly, less than 6 × 192 = 1,152 with every character of its
  // strings escaped. 64 KiB holds that worst case, under 61,152 bytes, with
  // more than 4 KiB to spare for whitespace and ignored members.
  std::size_t max_message_bytes = 64 * 1024;

  // The defaults, with the settings' test-only overrides of the two
  // time-outs when given.
  static GatewaySettings from(const config::Config& settings);
};

}  // namespace davrel::realtime
