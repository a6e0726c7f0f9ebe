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
#include "http/message.hpp"
#include "json/json.hpp"
#include "openapi/derive.hpp"
#include "pg/pool.hpp"
#include "web/extract.hpp"
#include "web/reply.hpp"
#include "web/streamed.hpp"

namespace davrel::social::profile {

// The profile as a reply: the record's JSON, its badges written as their
// rows arrive. The API document describes it as the record.
struct StreamedProfile {
  http::Response response;
};
http::Response to_response(StreamedProfile&& reply) { return std::move(reply.response); }

}  // namespace davrel::social::profile

namespace davrel::openapi::derive {
template <>
struct Reply<social::profile::StreamedProfile> : Reply<social::profile::SocialProfileResponse> {};
}  // namespace davrel::openapi::derive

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

// The rest of a profile after the first piece of its badges: the other
// pieces of the badges, then the text that follows them.
awaitable<bool> profile_rest(http::BodyStream badges, std::string tail, http::BodySink& sink) {
  if (!co_await badges(sink)) co_return false;
  co_return co_await sink.put(tail);
}

// GET /api/v1/social/{username}/profile (public)
// Statements one after another; a failure before the first byte answers
// 500 with no part of the profile. The badges, however many, are written
// as their rows arrive, between the record's text before them and after.
awaitable<AppResult<StreamedProfile>> get_social_profile(pg::Pool db, web::Path<std::string> username) {
  DAVREL_CO_TRY_BIND(user, co_await store::profile_user(db, *username));
  if (!*user) co_return err(AppError::not_found(rules::kUserNotFoundText));
  SocialProfileResponse out;
  out.user = std::move(**user);
  const UserId id = out.user.id;

  DAVREL_CO_TRY_BIND(settings, co_await store::settings_of(db, id));
  out.settings = std::move(*settings);
  if (out.settings.status_text) out.status = StatusInfo{.text = *out.settings.status_text, .source = "manual"};

  if (out.settings.show_vantles) {
    DAVREL_CO_TRY_BIND(vantles, co_await store::vantles_of(db, id));
    out.vantles = std::move(*vantles);
  }

  DAVREL_CO_TRY_BIND(showcase, co_await store::showcase_of(db, id));
  out.showcase = std::move(*showcase);

  DAVREL_CO_TRY_BIND(posts, co_await store::wall_posts_of(db, id));
  out.posts = std::move(*posts);

  // The record's text with no badges, cut where their array goes.
  std::string text = json::encode(out);
  const std::string head =
      "{\"user\":" + json::encode(out.user) + ",\"settings\":" + json::encode(out.settings) + ",\"badges\":";
  if (!text.starts_with(head) || text.compare(head.size(), 2, "[]") != 0)
    co_return err(AppError::internal("the profile's text has no place for its badges"));

  DAVREL_CO_TRY_BIND(badges, co_await store::badges_of(db, id));
  DAVREL_CO_TRY_BIND(list, co_await web::stream_list_now(std::move(*badges)));
  http::Response r = std::move(list->response);
  std::string tail = text.substr(head.size() + 2);
  text.resize(head.size());
  text += r.body;
  if (r.stream) {
    r.stream = [badges = std::move(r.stream), tail = std::move(tail)](http::BodySink& sink) {
      return profile_rest(badges, tail, sink);
    };
  } else {
    text += tail;
  }
  r.body = std::move(text);
  co_return StreamedProfile{std::move(r)};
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
