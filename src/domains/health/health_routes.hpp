#pragma once
// GET /health: liveness; reports whether the database answers.
#include "app/groups_fwd.hpp"

namespace davrel::health {

void register_routes(const app::Groups& groups);

}  // namespace davrel::health
