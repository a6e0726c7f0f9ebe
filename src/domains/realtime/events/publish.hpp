#pragma once
// Publishing one event on NATS, from the gateway and from the routes that
// announce their writes. An event is sent after what it announces is stored,
// and a failed publish (a payload over the server's limit, a full outbox, a
// closed connection) undoes nothing; it is logged at error level with its
// subject, so that lost events do not go unnoticed.
//
// A publish only queues the event for the NATS client's own thread: nothing
// here waits for the NATS server, so a stalled one delays events and
// nothing else.
#include <chrono>
#include <cstdint>
#include <string_view>

#include "common/time.hpp"
#include "domains/ids.hpp"
#include "nats/client.hpp"

namespace davrel::realtime {

// True when the NATS client took the event.
bool publish(const nats::Client& nats, std::string_view subject, std::string_view payload);

// An event about a change of a chat message (its creation, an edit, its
// deletion), with the change's place in the message's history
// (channels/messages.hpp): every instance hands a message's events to its
// sockets in that order, whichever instance published them.
struct MessageChange {
  MessageId message;
  std::int64_t version = 1;
  std::chrono::milliseconds after_previous{};
};
bool publish_change(const nats::Client& nats, std::string_view subject, std::string_view payload,
                    const MessageChange& change);
// The events of an edit and of a deletion, as the message routes and the
// gateway announce them.
bool publish_text_edit(const nats::Client& nats, VantleId vantle, TextVantleId text_vantle, std::string_view content,
                       Timestamp edited_at, const MessageChange& change);
bool publish_text_delete(const nats::Client& nats, VantleId vantle, TextVantleId text_vantle,
                         const MessageChange& change);

}  // namespace davrel::realtime
