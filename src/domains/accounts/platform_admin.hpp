#pragma once
// The platform-administrator guard: runs behind the authentication guard and
// reads the caller's current rights from the database on every request, so
// granting or withdrawing them applies at once.
#include "pg/pool.hpp"
#include "web/route_table.hpp"

namespace davrel::auth::platform_admin {

web::Middleware require_platform_admin(pg::Pool db);

}  // namespace davrel::auth::platform_admin
