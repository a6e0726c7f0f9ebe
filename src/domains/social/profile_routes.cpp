#include "domains/social/profile_routes.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <utility>

#include "app/groups.hpp"
#include "app/state.hpp"
#include "domains/accounts/caller.hpp"
#include "domains/social/profile_records.hpp"
#include "domains/social/rules.hpp"
#include "domains/social/store.hpp"
#include "error/app_error.hpp"
#include "pg/pool.hpp"
#include "web/extract.hpp"
#include "web/reply.hpp"

namespace davrel::social::profile {

using boost::asio::awaitable;

namespace {

// PATCH /api/v1/social/settings
awaitable<AppResult<SocialSettings>> update_social_settings(auth::AuthUser caller, pg::Pool db,
                                                            web::Json<UpdateSocialSettingsRequest> body) {
  if (auto refused = rules::check_settings(*body)) co_return err(AppError::bad_request(*refused));
  DAVREL_CO_TRY_BIND(stored, co_await store::upsert_settings(db, caller.user_id, *body));
  co_return std::move(*stored);
}

// PATCH /api/v1/users/me/status
awaitable<AppResult<StatusResponse>> update_status(auth::AuthUser caller, pg::Pool db,
                                                   web::Json<UpdateStatusRequest> body) {
  if (auto refused = rules::check_status_text(body->status_text)) co_return err(AppError::bad_request(*refused));
  DAVREL_CO_TRY_BIND(stored, co_await store::upsert_status(db, caller.user_id, body->status_text));
  co_return StatusResponse{std::move(*stored)};
}

// GET /api/v1/social/{username}/profile (public)
// Statements one after another; any failure answers 500 with no part of
// the profile.
awaitable<AppResult<SocialProfileResponse>> get_social_profile(pg::Pool db, web::Path<std::string> username) {
  DAVREL_CO_TRY_BIND(user, co_await store::profile_user(db, *username));
  if (!*user) co_return err(AppError::not_found(rules::kUserNotFoundText));
  SocialProfileResponse out;
  out.user = std::move(**user);
  const UserId id = out.user.id;

  DAVREL_CO_TRY_BIND(settings, co_await store::settings_of(db, id));
  out.settings = std::move(*settings);
  if (out.settings.status_text) out.status = StatusInfo{.text = *out.settings.status_text, .source = "manual"};

  DAVREL_CO_TRY_BIND(badges, co_await store::badges_of(db, id));
  out.badges = std::move(*badges);

  if (out.settings.show_vantles) {
    DAVREL_CO_TRY_BIND(vantles, co_await store::vantles_of(db, id));
    out.vantles = std::move(*vantles);
  }

  DAVREL_CO_TRY_BIND(showcase, co_await store::showcase_of(db, id));
  out.showcase = std::move(*showcase);

  DAVREL_CO_TRY_BIND(posts, co_await store::wall_posts_of(db, id));
  out.posts = std::move(*posts);
  co_return out;
}

}  // namespace

void register_routes(const app::Groups& groups) {
  auto& s = groups.signed_in;
  s.patch("/api/v1/social/settings", DAVREL_HANDLER(profile::update_social_settings), update_social_settings_doc());
  s.patch("/api/v1/users/me/status", DAVREL_HANDLER(profile::update_status), update_status_doc());
  groups.pub.get("/api/v1/social/{username}/profile", DAVREL_HANDLER(profile::get_social_profile),
                 get_social_profile_doc());
}

}  // namespace davrel::social::profile
