#include "domains/realtime/events/publish.hpp"

#include "common/logging.hpp"

namespace davrel::realtime {

bool publish(const nats::Client& nats, std::string_view subject, std::string_view payload) {
  auto sent = nats.publish(subject, payload);
  if (sent) return true;
  static const auto log = logging::get("davrel_server::realtime");
  log->error("Failed to publish on {}: {}", subject, sent.error().display());
  return false;
}

}  // namespace davrel::realtime
