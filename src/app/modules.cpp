#include "app/modules.hpp"

#include "domains/accounts/auth_routes.hpp"
#include "domains/accounts/users_routes.hpp"
#include "domains/admin/admin_routes.hpp"
#include "domains/changelog/changelog_routes.hpp"
#include "domains/health/health_routes.hpp"
#include "domains/realtime/gateway.hpp"
#include "domains/seasonal/seasonal_routes.hpp"
#include "domains/vantles/vantles_routes.hpp"

namespace davrel::app {

const std::vector<Module>& modules() {
  static const std::vector<Module> table{
      {"users", &users::register_routes},
      {"auth", &auth::register_routes, &auth::schemas},
      {"vantles", &vantles::register_routes},
      {"health", &health::register_routes},
      {"ws", &realtime::register_routes},
      {"admin", &admin::register_routes},
      {"changelog", &changelog::register_routes},
      {"seasonal", &seasonal::register_routes},
  };
  return table;
}

}  // namespace davrel::app
