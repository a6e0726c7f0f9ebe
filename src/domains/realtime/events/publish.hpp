#pragma once
// Publishing one event on NATS, from the gateway and from the routes that
// announce their writes. An event is sent after what it announces is stored,
// and a failed publish (a payload over the server's limit, a full outbox, a
// closed connection) undoes nothing; it is logged at error level with its
// subject, so that lost events do not go unnoticed.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>
#include <string_view>

#include "nats/client.hpp"

namespace davrel::realtime {

// True when the NATS client took the event.
bool publish(const nats::Client& nats, std::string_view subject, std::string_view payload);

// How long publish_confirmed waits for the NATS server.
inline constexpr std::chrono::milliseconds kConfirmWithin{2000};

// Publishes, then waits until the NATS server has taken everything this
// client published so far (a round trip): an event another connection
// publishes after that reaches each subscriber after this one. True when
// confirmed; false when refused or not confirmed in time (logged like a
// failed publish; the event may still arrive).
boost::asio::awaitable<bool> publish_confirmed(const nats::Client& nats, std::string subject, std::string payload,
                                               std::chrono::milliseconds within = kConfirmWithin);

}  // namespace davrel::realtime
