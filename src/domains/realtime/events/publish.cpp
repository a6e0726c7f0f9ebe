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

boost::asio::awaitable<bool> publish_confirmed(const nats::Client& nats, std::string subject, std::string payload,
                                               std::chrono::milliseconds within) {
  if (!publish(nats, subject, payload)) co_return false;
  auto flushed = co_await nats.flush(within);
  if (flushed) co_return true;
  static const auto log = logging::get("davrel_server::realtime");
  log->error("Failed to confirm the publish on {}: {}", subject, flushed.error().display());
  co_return false;
}

}  // namespace davrel::realtime
