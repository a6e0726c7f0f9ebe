/*
 * Serves the signed-in caller's own profile: read it, change it, or replace its avatar. The user
 * id comes from the authenticated caller, not from the request's path or body. An update checks
 * its input, writes, and then answers through get_me, so both routes reply with the stored row. An
 * avatar passes its checks first, goes to the object store next, and its URL reaches the users row
 * last.
 */
#include "domains/accounts/users_routes.hpp"

#include <boost/asio/awaitable.hpp>

#include "app/groups.hpp"
#include "app/state.hpp"
#include "domains/accounts/caller.hpp"
#include "domains/accounts/records.hpp"
#include "domains/accounts/rules.hpp"
#include "domains/accounts/store.hpp"
#include "error/app_error.hpp"
#include "web/extract.hpp"
#include "web/multipart.hpp"
#include "web/router.hpp"

namespace davrel::users {

namespace asio = boost::asio;
namespace store = accounts::store;

namespace {

// GET /api/v1/users/me
asio::awaitable<AppResult<UserProfileResponse>> get_me(davrel::auth::AuthUser caller, const app::AppState& state) {
  DAVREL_CO_TRY_BIND(profile, co_await store::profile(state.db, caller.user_id));
  // The first dereference opens the result, the second the optional row: a failed query has
  // already returned above, and an empty optional means no such user.
  if (!*profile) co_return err(AppError::not_found("User not found"));
  co_return std::move(**profile);
}

// PATCH /api/v1/users/me
asio::awaitable<AppResult<UserProfileResponse>> update_me(davrel::auth::AuthUser caller, const app::AppState& state,
                                                          web::Json<UpdateProfileRequest> body) {
  if (auto refusal = profile_error(*body)) co_return err(AppError::bad_request(*refusal));
  DAVREL_CO_TRY(co_await store::update_profile(state.db, caller.user_id, body->display_name, body->bio));
  // Reading again returns the fields the request left out as well. A user who no longer exists
  // updates 0 rows without an error and gets the 404 here.
  co_return co_await get_me(std::move(caller), state);
}

// POST /api/v1/users/me/avatar: the first part of a multipart form is the image.
asio::awaitable<AppResult<AvatarResponse>> upload_avatar(davrel::auth::AuthUser caller, const app::AppState& state,
                                                         web::Multipart form) {
  // A body over the server's limit was never buffered: its part cannot be
  // read, which is where such an upload fails.
  if (form.body_too_large())
    co_return err(AppError::bad_request("Failed to read file data: " + std::string(web::kMultipartParseError)));

  auto& reader = form.reader();
  auto head = reader.next_part();
  if (!head) co_return err(AppError::bad_request("Multipart error: " + head.error()));
  // An error above means a malformed form; an empty value here means a readable form that has no
  // part.
  if (!*head) co_return err(AppError::bad_request("No file field in upload"));

  std::string file_name = (*head)->file_name.value_or("avatar");
  auto content_type = avatar_content_type((*head)->content_type);
  // The declared type is judged before the content is read, and the type this call returns is the
  // one sent to the object store.
  if (!content_type) co_return err(AppError::bad_request("Avatar must be an image file"));

  auto data = reader.content();
  if (!data) co_return err(AppError::bad_request("Failed to read file data: " + data.error()));
  // An image of exactly kMaxAvatarBytes still passes.
  if (data->size() > kMaxAvatarBytes) co_return err(AppError::bad_request("Avatar must be 5MB or smaller"));

  auto fid = co_await state.seaweed.upload(std::string(*data), std::move(file_name), std::move(*content_type));
  if (!fid) co_return err(AppError::internal(fid.error()));
  std::string url = state.seaweed.object_url(*fid);

  // Written only once the upload has succeeded, so a failed upload leaves the previous avatar URL
  // in place.
  DAVREL_CO_TRY(co_await store::set_avatar(state.db, caller.user_id, url));
  co_return AvatarResponse{std::move(url)};
}

}  // namespace

void register_routes(const app::Groups& groups) {
  groups.signed_in.get("/api/v1/users/me", DAVREL_HANDLER(users::get_me), get_me_doc());
  groups.signed_in.patch("/api/v1/users/me", DAVREL_HANDLER(users::update_me), update_me_doc());
  groups.signed_in.post("/api/v1/users/me/avatar", DAVREL_HANDLER(users::upload_avatar), upload_avatar_doc());
}

}  // namespace davrel::users
