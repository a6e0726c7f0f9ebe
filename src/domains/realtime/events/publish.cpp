/*
 * Each publisher here ends in one call of the NATS client, whose result `logged` turns into the
 * returned bool, writing a failure to the log on the way. The two text functions build their
 * subject and payload and go through publish_change, which adds the ordering headers.
 */
#include "domains/realtime/events/publish.hpp"

#include "common/logging.hpp"
#include "domains/realtime/events/events.hpp"
#include "domains/realtime/state/sequencer.hpp"

namespace davrel::realtime {

namespace {

bool logged(Result<void, nats::Error> sent, std::string_view subject) {
  if (sent) return true;
  // Looked up on the first failure and kept for later ones; a successful publish returns before
  // reaching it.
  static const auto log = logging::get("davrel_server::realtime");
  log->error("Failed to publish on {}: {}", subject, sent.error().display());
  return false;
}

}  // namespace

bool publish(const nats::Client& nats, std::string_view subject, std::string_view payload) {
  return logged(nats.publish(subject, payload), subject);
}

bool publish_change(const nats::Client& nats, std::string_view subject, std::string_view payload,
                    const MessageChange& change) {
  // The change's place travels in the headers, so the payload goes out exactly as the caller built
  // it.
  auto headers = order_headers(Ordered{change.message.to_string(), change.version, change.after_previous});
  return logged(nats.publish(subject, payload, headers), subject);
}

bool publish_text_edit(const nats::Client& nats, VantleId vantle, TextVantleId text_vantle, std::string_view content,
                       Timestamp edited_at, const MessageChange& change) {
  return publish_change(nats, subjects::text_edit(vantle, text_vantle),
                        event::text_edit(change.message, vantle, text_vantle, content, edited_at), change);
}

bool publish_text_delete(const nats::Client& nats, VantleId vantle, TextVantleId text_vantle,
                         const MessageChange& change) {
  return publish_change(nats, subjects::text_delete(vantle, text_vantle),
                        event::text_delete(change.message, vantle, text_vantle), change);
}

}  // namespace davrel::realtime
