#pragma once
// The caller's own profile: reading it, changing the display name and bio,
// and uploading an avatar image to the object store.
#include <boost/asio/awaitable.hpp>

#include "app/groups.hpp"
#include "app/state.hpp"
#include "domains/accounts/caller.hpp"
#include "domains/accounts/records.hpp"
#include "error/app_error.hpp"
#include "web/extract.hpp"
#include "web/multipart.hpp"
#include "web/operation.hpp"

namespace davrel::users {

// GET /api/v1/users/me
boost::asio::awaitable<AppResult<UserProfileResponse>> get_me(davrel::auth::AuthUser caller, const app::AppState& state);
web::Operation get_me_doc();

// PATCH /api/v1/users/me
boost::asio::awaitable<AppResult<UserProfileResponse>> update_me(davrel::auth::AuthUser caller, const app::AppState& state,
                                                                 web::Json<UpdateProfileRequest> body);
web::Operation update_me_doc();

// POST /api/v1/users/me/avatar: the first part of a multipart form is the image.
boost::asio::awaitable<AppResult<AvatarResponse>> upload_avatar(davrel::auth::AuthUser caller, const app::AppState& state,
                                                                web::Multipart form);
web::Operation upload_avatar_doc();

void register_routes(const app::Groups& groups);

}  // namespace davrel::users
