#pragma once
// The three guard groups a route module registers its routes into.
//
// Each route module declares `void register_routes(const Groups&)`, which
// adds its routes (handler, path, operation description) to the groups they
// belong to; `create_router` calls the modules in the order of the route
// table. Within a group the order only decides the order of methods in a
// 405 answer's `allow` header.
#include "app/state.hpp"
#include "web/router.hpp"

namespace davrel::app {

struct Groups {
  web::Group<AppState>& admin;      // signed in, platform administrator
  web::Group<AppState>& signed_in;  // signed in
  web::Group<AppState>& sockets;    // the caller named when it can be, nobody refused
  web::Group<AppState>& pub;        // no guard
};

}  // namespace davrel::app
