/*
 * Builds the request service from the state, the domains and the module table. The turns take what
 * they need from the state before the router takes it over. The document and the route list are
 * then read from the filled router before build consumes it.
 */
#include "app/router.hpp"

#include "app/groups.hpp"
#include "app/modules.hpp"
#include "domains/accounts/middleware.hpp"
#include "domains/accounts/route_groups.hpp"
#include "web/router.hpp"

namespace davrel::app {

BuiltRouter create_router(AppState state, web::Domains domains) {
  const config::Config& settings = *state.settings;
  auto proxies = web::TrustedProxies::parse(settings.trusted_proxies);
  // config::stop ends the process, so the list can be dereferenced below.
  if (!proxies) config::stop("TRUSTED_PROXIES is not usable", proxies.error());
  // The closure keeps a copy, since the list itself is moved into the turns next.
  auto client_address = [proxies = *proxies](const http::Request& req) { return web::client_address(req, proxies); };
  web::TurnOptions turns{.per_client = settings.http_turns_per_client,
                         .waiting_per_client = settings.http_turn_queue_per_client,
                         .proxies = std::move(*proxies),
                         .identify = auth::middleware::identify_caller(state.valkey, settings.jwt_secret)};
  web::Router<AppState> router(std::move(state), std::move(turns));
  auto [docs, groups] = auth::make_guard_groups(router, domains);

  std::vector<web::SchemaRef> schemas;
  for (const Module& m : modules()) {
    router.module(std::string(m.name));
    m.register_routes(groups);
    if (m.schemas) {
      for (auto& s : m.schemas()) schemas.push_back(std::move(s));
    }
  }
  // Clears the name, so that later registrations are not counted under seasonal, the last module
  // in the table.
  router.module({});

  // The document is built once, from the same registrations the router
  // serves, and mounted outside the guard groups.
  auto document = openapi::build_document(router.routes(), std::move(schemas));
  openapi::mount_docs(docs, document);

  BuiltRouter built{.service = {}, .routes = router.routes(), .undocumented = openapi::docs_routes(),
                    .document = std::move(document), .client_address = std::move(client_address)};
  // The administrators' mount of the public changelog list: the document
  // describes the public one only.
  built.undocumented.push_back({"GET", "/api/v1/admin/changelog"});
  // Comes last because it uses up the router and the domains, which the guard groups needed
  // earlier.
  built.service = std::move(router).build(std::move(domains));
  return built;
}

}  // namespace davrel::app
