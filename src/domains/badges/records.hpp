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

// A badge definition; a badge without a vantle is a platform badge.
struct BadgeResponse {
  BadgeId id;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> icon;
  std::optional<std::string> color;
  std::string badge_type;
  std::optional<VantleId> vantle_id;
  Timestamp created_at;
};
BOOST_DESCRIBE_STRUCT(BadgeResponse, (), (id, name, description, icon, color, badge_type, vantle_id, created_at))

// A badge as a user holds it.
struct UserBadgeResponse {
  BadgeId id;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> icon;
  std::optional<std::string> color;
  std::string badge_type;
  std::optional<VantleId> vantle_id;
  Timestamp awarded_at;
};
BOOST_DESCRIBE_STRUCT(UserBadgeResponse, (), (id, name, description, icon, color, badge_type, vantle_id, awarded_at))

}  // namespace davrel::badges
