#pragma once
// The server's guard groups, built in one place for the server and the
// route-test harness, so both serve every route behind the same guards.
#include "app/groups.hpp"
#include "app/state.hpp"
#include "web/frame.hpp"
#include "web/router.hpp"

namespace davrel::auth {

struct GuardGroups {
  web::Group<app::AppState>& docs;  // no guard, not in the API document
  app::Groups groups;
};

// Creates the groups in merge order: documentation, administrator
// (signed in, platform administrator), signed-in, sockets, public. A path shared by
// two groups answers 405 with the stack of the later one.
GuardGroups make_guard_groups(web::Router<app::AppState>& router, const web::Domains& domains);

}  // namespace davrel::auth
