#include "domains/social/profile_routes.hpp"

#include <utility>

#include "domains/social/rules.hpp"
#include "domains/social/store.hpp"

namespace davrel::social::profile {

using boost::asio::awaitable;

awaitable<AppResult<SocialSettings>> update_social_settings(auth::AuthUser caller, pg::Pool db,
                                                            web::Json<UpdateSocialSettingsRequest> body) {
  if (auto refused = rules::check_settings(*body)) co_return err(AppError::bad_request(std::string(*refused)));
  auto stored = co_await store::upsert_settings(db, caller.user_id, *body);
  if (!stored) co_return err(std::move(stored).error());
  co_return std::move(*stored);
}

awaitable<AppResult<StatusResponse>> update_status(auth::AuthUser caller, pg::Pool db,
                                                   web::Json<UpdateStatusRequest> body) {
  if (auto refused = rules::check_status_text(body->status_text))
    co_return err(AppError::bad_request(std::string(*refused)));
  auto stored = co_await store::upsert_status(db, caller.user_id, body->status_text);
  if (!stored) co_return err(std::move(stored).error());
  co_return StatusResponse{std::move(*stored)};
}

// Statements one after another; any failure answers 500 with no part of
// the profile.
awaitable<AppResult<SocialProfileResponse>> get_social_profile(pg::Pool db, web::Path<std::string> username) {
  auto user = co_await store::profile_user(db, *username);
  if (!user) co_return err(std::move(user).error());
  if (!*user) co_return err(AppError::not_found(std::string(rules::kUserNotFoundText)));
  SocialProfileResponse out;
  out.user = std::move(**user);
  const UserId id = out.user.id;

  auto settings = co_await store::settings_of(db, id);
  if (!settings) co_return err(std::move(settings).error());
  out.settings = std::move(*settings);
  if (out.settings.status_text) out.status = StatusInfo{.text = *out.settings.status_text, .source = "manual"};

  auto badges = co_await store::badges_of(db, id);
  if (!badges) co_return err(std::move(badges).error());
  out.badges = std::move(*badges);

  if (out.settings.show_vantles) {
    auto vantles = co_await store::vantles_of(db, id);
    if (!vantles) co_return err(std::move(vantles).error());
    out.vantles = std::move(*vantles);
  }

  auto showcase = co_await store::showcase_of(db, id);
  if (!showcase) co_return err(std::move(showcase).error());
  out.showcase = std::move(*showcase);

  auto posts = co_await store::wall_posts_of(db, id);
  if (!posts) co_return err(std::move(posts).error());
  out.posts = std::move(*posts);
  co_return out;
}

void register_routes(const app::Groups& groups) {
  auto& s = groups.signed_in;
  s.patch("/api/v1/social/settings", DAVREL_HANDLER(profile::update_social_settings), update_social_settings_doc());
  s.patch("/api/v1/users/me/status", DAVREL_HANDLER(profile::update_status), update_status_doc());
  groups.pub.get("/api/v1/social/{username}/profile", DAVREL_HANDLER(profile::get_social_profile),
                 get_social_profile_doc());
}

}  // namespace davrel::social::profile
