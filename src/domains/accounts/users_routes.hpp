#pragma once
// The caller's own profile: reading it, changing the display name and bio,
// and uploading an avatar image to the object store.
#include <boost/asio/awaitable.hpp>
#include <boost/describe.hpp>

#include <optional>
#include <string>

#include "app/groups.hpp"
#include "app/state.hpp"
#include "domains/accounts/caller.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"
#include "error/app_error.hpp"
#include "web/extract.hpp"
#include "web/multipart.hpp"
#include "web/operation.hpp"

namespace davrel::users {

struct UserProfileResponse {
  Uuid id;
  std::string email;
  std::string username;
  std::string display_name;
  std::optional<std::string> avatar_url;
  std::optional<std::string> bio;
  bool mfa_enabled = false;
  std::string subscription;  // "free", "pro" or "max"
  Timestamp created_at;
};
BOOST_DESCRIBE_STRUCT(UserProfileResponse, (),
                      (id, email, username, display_name, avatar_url, bio, mfa_enabled, subscription, created_at))

// Absent and null both leave a field unchanged.
struct UpdateProfileRequest {
  std::optional<std::string> display_name;
  std::optional<std::string> bio;
};
BOOST_DESCRIBE_STRUCT(UpdateProfileRequest, (), (display_name, bio))

struct AvatarResponse {
  std::string avatar_url;
};
BOOST_DESCRIBE_STRUCT(AvatarResponse, (), (avatar_url))

inline constexpr size_t kMaxDisplayNameBytes = 50;
inline constexpr size_t kMaxBioBytes = 500;
inline constexpr size_t kMaxAvatarBytes = 5 * 1024 * 1024;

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
