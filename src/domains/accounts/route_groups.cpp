#include "domains/accounts/route_groups.hpp"

#include "domains/accounts/middleware.hpp"
#include "domains/accounts/platform_admin.hpp"

namespace davrel::auth {

GuardGroups make_guard_groups(web::Router<app::AppState>& router, const web::Domains& domains) {
  const auto& state = router.state();
  auto& docs = router.group("documentation");
  auto& admin = router.group("administrator");
  admin.guard(middleware::require_auth(state.valkey, domains, state.settings->jwt_secret))
      .guard(platform_admin::require_platform_admin(state.db))
      .signs_in();
  auto& signed_in = router.group("signed-in");
  signed_in.guard(middleware::require_auth(state.valkey, domains, state.settings->jwt_secret)).signs_in();
  // Named before its turn is taken, so that a socket's upgrade waits in its
  // account's line, not in that of its address.
  auto& sockets = router.group("sockets");
  sockets.guard(middleware::identify_socket_caller(state.valkey, domains, state.settings->jwt_secret));
  auto& pub = router.group("public");
  return GuardGroups{docs, app::Groups{admin, signed_in, sockets, pub}};
}

}  // namespace davrel::auth
