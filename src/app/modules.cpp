#include "app/modules.hpp"

#include "domains/accounts/auth_routes.hpp"
#include "domains/accounts/users_routes.hpp"
#include "domains/health/health_routes.hpp"
#include "domains/moderation/appeals_routes.hpp"
#include "domains/moderation/audit_routes.hpp"
#include "domains/moderation/automod_routes.hpp"
#include "domains/moderation/reports_routes.hpp"
#include "domains/realtime/gateway.hpp"
#include "domains/vantles/vantles_routes.hpp"

namespace davrel::app {

const std::vector<Module>& modules() {
  static const std::vector<Module> table{
      {"users", &users::register_routes},
      {"auth", &auth::register_routes, &auth::schemas},
      {"vantles", &vantles::register_routes},
      {"health", &health::register_routes},
      {"ws", &realtime::register_routes},
      {"reports", &moderation::reports::register_routes, &moderation::reports::schemas},
      {"appeals", &moderation::appeals::register_routes},
      {"audit_log", &moderation::audit_log::register_routes},
      {"automod", &moderation::automod::register_routes},
  };
  return table;
}

}  // namespace davrel::app
