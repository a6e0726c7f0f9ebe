#include "app/modules.hpp"

#include "domains/accounts/auth_routes.hpp"
#include "domains/accounts/users_routes.hpp"
#include "domains/badges/badges_routes.hpp"
#include "domains/health/health_routes.hpp"
#include "domains/hub/hub_routes.hpp"
#include "domains/realtime/gateway.hpp"
#include "domains/showcase/showcase_routes.hpp"
#include "domains/vantles/vantles_routes.hpp"

namespace davrel::app {

const std::vector<Module>& modules() {
  static const std::vector<Module> table{
      {"users", &users::register_routes},
      {"auth", &auth::register_routes, &auth::schemas},
      {"vantles", &vantles::register_routes},
      {"health", &health::register_routes},
      {"ws", &realtime::register_routes},
      {"showcase", &showcase::register_routes, &showcase::schemas},
      {"badges", &badges::register_routes, &badges::schemas},
      {"hub", &hub::register_routes},
  };
  return table;
}

}  // namespace davrel::app
