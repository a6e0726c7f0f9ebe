#pragma once
// Publishing one event on NATS, from the gateway and from the routes that
// announce their writes. An event is sent after what it announces is stored,
// and a failed publish (a payload over the server's limit, a full outbox, a
// closed connection) undoes nothing; it is logged at error level with its
// subject, so that lost events do not go unnoticed.
#include <string_view>

#include "nats/client.hpp"

namespace davrel::realtime {

// True when the NATS client took the event.
bool publish(const nats::Client& nats, std::string_view subject, std::string_view payload);

}  // namespace davrel::realtime
