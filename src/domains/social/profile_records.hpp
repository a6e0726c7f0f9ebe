#pragma once
// What the settings, status and public-profile routes take and answer with.
#include <boost/describe.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/time.hpp"
#include "common/uuid.hpp"
#include "domains/social/ids.hpp"
#include "json/json.hpp"

namespace davrel::social::profile {

// A user's fourteen page settings; a user without a stored row has the
// defaults ("wall", "quick", nulls, 1.0, 0, [], [], true, true, null).
struct SocialSettings {
  std::string layout_style = "wall";
  std::string vibe_mode = "quick";
  std::optional<std::string> accent_color;
  std::optional<std::string> accent_secondary;
  std::optional<std::string> background_type;
  std::optional<std::string> background_value;
  std::optional<std::string> banner_url;
  float card_opacity = 1.0f;
  std::int32_t card_blur = 0;
  boost::json::value custom_links = boost::json::array{};  // object members in byte order of their names
  std::vector<Uuid> featured_people;
  bool show_vantles = true;
  bool show_people = true;
  std::optional<std::string> status_text;
};
BOOST_DESCRIBE_STRUCT(SocialSettings, (),
                      (layout_style, vibe_mode, accent_color, accent_secondary, background_type, background_value,
                       banner_url, card_opacity, card_blur, custom_links, featured_people, show_vantles, show_people,
                       status_text))

// Absent and null both leave a setting as stored. `card_opacity` is read as
// a double so that a value beyond single precision can be brought to the
// nearest one the column holds (it is documented as a float).
struct UpdateSocialSettingsRequest {
  std::optional<std::string> layout_style;
  std::optional<std::string> vibe_mode;
  std::optional<std::string> accent_color;
  std::optional<std::string> accent_secondary;
  std::optional<std::string> background_type;
  std::optional<std::string> background_value;
  std::optional<std::string> banner_url;
  std::optional<double> card_opacity;
  std::optional<std::int32_t> card_blur;
  std::optional<boost::json::value> custom_links;
  std::optional<std::vector<Uuid>> featured_people;
  std::optional<bool> show_vantles;
  std::optional<bool> show_people;
  std::optional<std::string> status_text;
  static constexpr json::FieldDoc json_field_docs[] = {{"card_opacity", "", "float"}};
};
BOOST_DESCRIBE_STRUCT(UpdateSocialSettingsRequest, (),
                      (layout_style, vibe_mode, accent_color, accent_secondary, background_type, background_value,
                       banner_url, card_opacity, card_blur, custom_links, featured_people, show_vantles, show_people,
                       status_text))

// Absent and null both clear the status.
struct UpdateStatusRequest {
  std::optional<std::string> status_text;
};
BOOST_DESCRIBE_STRUCT(UpdateStatusRequest, (), (status_text))

struct StatusResponse {
  std::optional<std::string> status_text;
};
BOOST_DESCRIBE_STRUCT(StatusResponse, (), (status_text))

struct ProfileUser {
  UserId id;
  std::string username;
  std::string display_name;
  std::optional<std::string> avatar_url;
  std::optional<std::string> bio;
  Timestamp created_at;
};
BOOST_DESCRIBE_STRUCT(ProfileUser, (), (id, username, display_name, avatar_url, bio, created_at))

struct ProfileBadge {
  BadgeId id;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> icon;
  std::optional<std::string> color;
  std::string badge_type;
  std::optional<VantleId> vantle_id;  // none: a platform badge
  Timestamp awarded_at;
};
BOOST_DESCRIBE_STRUCT(ProfileBadge, (), (id, name, description, icon, color, badge_type, vantle_id, awarded_at))

struct ProfileVantle {
  VantleId id;
  std::string name;
  std::string slug;
  std::optional<std::string> icon_url;
};
BOOST_DESCRIBE_STRUCT(ProfileVantle, (), (id, name, slug, icon_url))

struct ShowcaseItemBrief {
  ShowcaseItemId id;
  std::string item_type;
  std::optional<PostId> post_id;  // none once the linked post is deleted
  std::optional<std::string> media_url;
  std::optional<std::string> link_url;
  std::optional<std::string> link_title;
  std::optional<std::string> link_description;
  std::optional<std::string> link_image;
  std::int32_t position = 0;
};
BOOST_DESCRIBE_STRUCT(ShowcaseItemBrief, (),
                      (id, item_type, post_id, media_url, link_url, link_title, link_description, link_image,
                       position))

struct ProfilePost {
  PostId id;
  std::string content;
  bool pinned = false;
  std::vector<std::string> media_urls;
  Timestamp created_at;
};
BOOST_DESCRIBE_STRUCT(ProfilePost, (), (id, content, pinned, media_urls, created_at))

struct StatusInfo {
  std::string text;
  std::string source = "manual";
};
BOOST_DESCRIBE_STRUCT(StatusInfo, (), (text, source))

struct SocialProfileResponse {
  ProfileUser user;
  SocialSettings settings;
  std::vector<ProfileBadge> badges;
  std::vector<ProfileVantle> vantles;
  std::vector<ShowcaseItemBrief> showcase;
  std::vector<ProfilePost> posts;
  std::optional<StatusInfo> status;
};
BOOST_DESCRIBE_STRUCT(SocialProfileResponse, (), (user, settings, badges, vantles, showcase, posts, status))

}  // namespace davrel::social::profile
