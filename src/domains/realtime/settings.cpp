/*
 * Starts from the struct's defaults and replaces a time-out only when the configuration holds a
 * value for it.
 */
#include "domains/realtime/settings.hpp"

namespace davrel::realtime {

GatewaySettings GatewaySettings::from(const config::Config& settings) {
  GatewaySettings s;
  if (settings.ws_write_timeout) s.write_timeout = *settings.ws_write_timeout;
  if (settings.ws_idle_timeout) s.idle_timeout = *settings.ws_idle_timeout;
  return s;
}

}  // namespace davrel::realtime
