/*
 * Holds the fixed table that decides which route modules the server has, as plain function
 * pointers, so no module code runs when the table is built. create_router walks it front to back:
 * it gives the name to the router, calls register_routes with the guard groups, then appends what
 * schemas returns where that pointer is set. A name need not match its namespace, as with ws and
 * realtime.
 */
#include "app/modules.hpp"

#include "domains/accounts/auth_routes.hpp"
#include "domains/accounts/users_routes.hpp"
#include "domains/channels/text_routes.hpp"
#include "domains/channels/voice_routes.hpp"
#include "domains/files/file_vantles_routes.hpp"
#include "domains/files/storage_routes.hpp"
#include "domains/badges/badges_routes.hpp"
#include "domains/admin/admin_routes.hpp"
#include "domains/changelog/changelog_routes.hpp"
#include "domains/health/health_routes.hpp"
#include "domains/hub/hub_routes.hpp"
#include "domains/moderation/appeals_routes.hpp"
#include "domains/moderation/audit_routes.hpp"
#include "domains/moderation/automod_routes.hpp"
#include "domains/moderation/reports_routes.hpp"
#include "domains/realtime/gateway.hpp"
#include "domains/roles/bans_routes.hpp"
#include "domains/roles/invites_routes.hpp"
#include "domains/roles/roles_routes.hpp"
#include "domains/roles/sections_routes.hpp"
#include "domains/social/dms_routes.hpp"
#include "domains/social/posts_routes.hpp"
#include "domains/social/profile_routes.hpp"
#include "domains/showcase/showcase_routes.hpp"
#include "domains/seasonal/seasonal_routes.hpp"
#include "domains/vantles/vantles_routes.hpp"

namespace davrel::app {

// The first call builds the table, once even if threads race for it; later calls return the same
// const vector, so modules cannot be added at run time.
const std::vector<Module>& modules() {
  // An entry of two values leaves schemas null: create_router skips that step for users but calls
  // auth::schemas for auth. Names may repeat: vantles stands twice, so the storage routes share
  // the tag of the vantles module.
  static const std::vector<Module> table{
      {"users", &users::register_routes},
      {"auth", &auth::register_routes, &auth::schemas},
      {"vantles", &vantles::register_routes},
      {"health", &health::register_routes},
      {"ws", &realtime::register_routes},
      {"roles", &roles::register_routes},
      {"sections", &sections::register_routes},
      {"invites", &invites::register_routes},
      {"bans", &bans::register_routes},
      {"text_vantles", &channels::text_vantles::register_routes},
      {"voice_vantles", &channels::voice_vantles::register_routes},
      {"file_vantles", &file_vantles::register_routes},
      {"vantles", &storage::register_routes},
      {"dm", &social::dm::register_routes},
      {"social", &social::posts::register_routes},
      {"social_profile", &social::profile::register_routes},
      {"showcase", &showcase::register_routes, &showcase::schemas},
      {"badges", &badges::register_routes, &badges::schemas},
      {"hub", &hub::register_routes},
      {"reports", &moderation::reports::register_routes, &moderation::reports::schemas},
      {"appeals", &moderation::appeals::register_routes},
      {"audit_log", &moderation::audit_log::register_routes},
      {"automod", &moderation::automod::register_routes},
      {"admin", &admin::register_routes},
      {"changelog", &changelog::register_routes},
      {"seasonal", &seasonal::register_routes},
  };
  return table;
}

}  // namespace davrel::app
