#pragma once
// The hub's cards: what a name of the global namespace shows, a user or a
// vantle. Each record's description drives its JSON and its schema.
#include <boost/describe.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domains/ids.hpp"
#include "json/json.hpp"

namespace davrel::hub {

using BadgeRef = Id<struct HubBadgeIdTag>;

// A vantle's owner as its card shows it.
struct HubOwner {
  UserId id;
  std::string username;
  std::string display_name;
  std::optional<std::string> avatar_url;
};
BOOST_DESCRIBE_STRUCT(HubOwner, (), (id, username, display_name, avatar_url))

// A user's card shows the owner's fields and the bio.
struct HubUser : HubOwner {
  std::optional<std::string> bio;
};
BOOST_DESCRIBE_STRUCT(HubUser, (HubOwner), (bio))

struct HubBadge {
  BadgeRef id;
  std::string name;
  std::optional<std::string> icon;
  std::optional<std::string> color;
};
BOOST_DESCRIBE_STRUCT(HubBadge, (), (id, name, icon, color))

struct HubVantle {
  VantleId id;
  std::string name;
  std::string slug;
  std::optional<std::string> icon_url;
  std::int64_t member_count = 0;
  std::int64_t online_count = 0;
  static constexpr json::FieldDoc json_field_docs[] = {
      {"member_count", "Total member count for this vantle."},
      {"online_count",
       "Online member count \xE2\x80\x94 always 0 from this endpoint (no live WebSocket context).\n"
       "The client overlays live counts from its presence store."}};
};
BOOST_DESCRIBE_STRUCT(HubVantle, (), (id, name, slug, icon_url, member_count, online_count))

struct HubStatus {
  std::string state = "offline";
  std::optional<std::string> text;
  std::optional<std::string> activity;
  static constexpr std::string_view json_description =
      "Presence/status info returned on the hub page.\n"
      "`state` is one of: \"online\" | \"away\" | \"busy\" | \"invisible\" | \"offline\"\n"
      "The hub endpoint has no live WebSocket context, so it always returns \"offline\"\n"
      "as the state \xE2\x80\x94 the client overlays live presence from its WebSocket store.";
};
BOOST_DESCRIBE_STRUCT(HubStatus, (), (state, text, activity))

struct HubVantleDetail {
  VantleId id;
  std::string name;
  std::string slug;
  std::optional<std::string> description;
  std::optional<std::string> icon_url;
  std::optional<std::string> banner_url;
  bool is_public = true;
};
BOOST_DESCRIBE_STRUCT(HubVantleDetail, (), (id, name, slug, description, icon_url, banner_url, is_public))

// The two shapes of the reply (`HubResponse` in the document): the tag
// `entity_type` first, then the card's members.
struct HubUserCard {
  std::string entity_type = "user";
  HubUser user;
  std::vector<HubBadge> badges;
  std::vector<HubVantle> vantles;
  boost::json::value custom_links;
  HubStatus status;
};
BOOST_DESCRIBE_STRUCT(HubUserCard, (), (entity_type, user, badges, vantles, custom_links, status))

struct HubVantleCard {
  std::string entity_type = "vantle";
  HubVantleDetail vantle;
  std::int64_t member_count = 0;
  HubOwner owner;
};
BOOST_DESCRIBE_STRUCT(HubVantleCard, (), (entity_type, vantle, member_count, owner))

}  // namespace davrel::hub
