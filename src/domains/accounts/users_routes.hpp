#pragma once
// The caller's own profile: reading it, changing the display name and bio,
// and uploading an avatar image to the object store.
#include "app/groups_fwd.hpp"
#include "web/operation.hpp"

namespace davrel::users {

web::Operation get_me_doc();

web::Operation update_me_doc();

web::Operation upload_avatar_doc();

void register_routes(const app::Groups& groups);

}  // namespace davrel::users
