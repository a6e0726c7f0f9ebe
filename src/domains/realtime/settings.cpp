#include "domains/realtime/settings.hpp"

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace davrel::realtime {

namespace {
void read_ms(const char* name, std::chrono::milliseconds& out) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return;
  std::string_view text(raw);
  long long ms = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
  if (text.empty() || ec != std::errc{} || p != text.data() + text.size() || ms <= 0) return;
  out = std::chrono::milliseconds(ms);
}
}  // namespace

GatewaySettings GatewaySettings::from_env() {
  GatewaySettings s;
  read_ms("DAVREL_WS_WRITE_TIMEOUT_MS", s.write_timeout);
  read_ms("DAVREL_WS_IDLE_TIMEOUT_MS", s.idle_timeout);
  return s;
}

}  // namespace davrel::realtime
