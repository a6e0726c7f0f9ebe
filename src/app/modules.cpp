#include "app/modules.hpp"

#include "domains/accounts/auth_routes.hpp"
#include "domains/accounts/users_routes.hpp"
#include "domains/health/health_routes.hpp"
#include "domains/realtime/gateway.hpp"
#include "domains/social/dms_routes.hpp"
#include "domains/social/posts_routes.hpp"
#include "domains/social/profile_routes.hpp"
#include "domains/vantles/vantles_routes.hpp"

namespace davrel::app {

const std::vector<Module>& modules() {
  static const std::vector<Module> table{
      {"users", &users::register_routes},
      {"auth", &auth::register_routes, &auth::schemas},
      {"vantles", &vantles::register_routes},
      {"health", &health::register_routes},
      {"ws", &realtime::register_routes},
      {"dm", &social::dm::register_routes},
      {"social", &social::posts::register_routes},
      {"social_profile", &social::profile::register_routes},
  };
  return table;
}

}  // namespace davrel::app
