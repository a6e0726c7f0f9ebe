#pragma once
// Badge definitions and awards as the badge routes take and answer them.
// The statements in sql.hpp name their columns after these fields.
#include <boost/describe.hpp>

#include <optional>
#include <string>

#include "common/time.hpp"
#include "domains/badges/ids.hpp"
#include "domains/ids.hpp"
#include "json/json.hpp"

namespace davrel::badges {

struct CreateBadgeRequest {
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> icon;
  std::optional<std::string> color;
  VantleId vantle_id;
};
BOOST_DESCRIBE_STRUCT(CreateBadgeRequest, (), (name, description, icon, color, vantle_id))

// What a badge shows wherever it appears; a badge without a vantle is a
// platform badge.
struct BadgeFields {
  BadgeId id;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> icon;
  std::optional<std::string> color;
  std::string badge_type;
  std::optional<VantleId> vantle_id;
};
BOOST_DESCRIBE_STRUCT(BadgeFields, (), (id, name, description, icon, color, badge_type, vantle_id))

// A badge definition.
struct BadgeResponse : BadgeFields {
  Timestamp created_at;
};
BOOST_DESCRIBE_STRUCT(BadgeResponse, (BadgeFields), (created_at))

// A badge as a user holds it.
struct UserBadgeResponse : BadgeFields {
  Timestamp awarded_at;
};
BOOST_DESCRIBE_STRUCT(UserBadgeResponse, (BadgeFields), (awarded_at))

}  // namespace davrel::badges
