#include "api/router.hpp"

#include "api/groups.hpp"
#include "api/routes/auth.hpp"
#include "api/routes/health.hpp"
#include "api/routes/users.hpp"
#include "api/routes/vantles.hpp"
#include "auth/middleware.hpp"
#include "auth/platform_admin.hpp"
#include "config/config.hpp"
#include "realtime/gateway.hpp"
#include "web/router.hpp"

namespace davrel::api {

BuiltRouter create_router(AppState state, web::Domains domains) {
  pg::Pool admin_db = state.db;
  valkey::Connection valkey = state.valkey;
  web::Router<AppState> router(std::move(state));

  // Groups merge in the order they are created; a path shared by two groups
  // answers 405 with the stack of the later one.
  auto& docs = router.group("documentation");
  auto& admin = router.group("administrator");
  admin.guard(davrel::auth::middleware::require_auth(valkey, domains))
      .guard(davrel::auth::platform_admin::require_platform_admin(admin_db));
  auto& signed_in = router.group("signed-in");
  signed_in.guard(davrel::auth::middleware::require_auth(valkey, domains));
  auto& pub = router.group("public");

  const Groups groups{admin, signed_in, pub};
  // In the order of the route table.
  users::register_routes(groups);
  auth::register_routes(groups);
  vantles::register_routes(groups);
  health::register_routes(groups);
  realtime::register_routes(groups);

  // The document is built once, from the same registrations the router
  // serves, and mounted outside the guard groups.
  auto document = openapi::build_document(router.routes(), auth::schemas());
  openapi::mount_docs(docs, document);

  BuiltRouter built{.service = {}, .routes = router.routes(), .undocumented = openapi::docs_routes(),
                    .document = std::move(document)};
  built.service = std::move(router).build(std::move(domains));
  return built;
}

}  // namespace davrel::api
