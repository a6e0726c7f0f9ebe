#pragma once
// What the role, section, invite and ban routes take and answer with. Each
// description drives the JSON, the row decoding (the statements in sql.hpp
// name their columns after these fields) and the API document. Optional
// request fields treat JSON null as absent.
#include <boost/describe.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "common/time.hpp"
#include "domains/ids.hpp"
#include "domains/roles/ids.hpp"
#include "json/json.hpp"

namespace davrel::roles {

struct RoleResponse {
  RoleId id;
  VantleId vantle_id;
  std::string name;
  std::optional<std::string> color;
  std::optional<std::string> badge_url;
  std::int64_t permissions = 0;
  std::int32_t position = 0;
};
BOOST_DESCRIBE_STRUCT(RoleResponse, (), (id, vantle_id, name, color, badge_url, permissions, position))

struct CreateRoleRequest {
  std::string name;
  std::optional<std::string> color;
  std::optional<std::int64_t> permissions;  // none: 0
  std::optional<std::int32_t> position;     // none: 0
};
BOOST_DESCRIBE_STRUCT(CreateRoleRequest, (), (name, color, permissions, position))

// Absent (or null) leaves a field unchanged, so a colour can be set but not
// cleared.
struct UpdateRoleRequest {
  std::optional<std::string> name;
  std::optional<std::string> color;
  std::optional<std::int64_t> permissions;
  std::optional<std::int32_t> position;
};
BOOST_DESCRIBE_STRUCT(UpdateRoleRequest, (), (name, color, permissions, position))

// What the role routes look up before acting on a role.
struct RoleHead {
  std::int32_t position = 0;
  std::int64_t permissions = 0;
};
BOOST_DESCRIBE_STRUCT(RoleHead, (), (position, permissions))

}  // namespace davrel::roles

namespace davrel::sections {

struct SectionResponse {
  SectionId id;
  VantleId vantle_id;
  std::string name;
  std::int32_t position = 0;
};
BOOST_DESCRIBE_STRUCT(SectionResponse, (), (id, vantle_id, name, position))

struct CreateSectionRequest {
  std::string name;
  std::optional<std::int32_t> position;  // none: 0
};
BOOST_DESCRIBE_STRUCT(CreateSectionRequest, (), (name, position))

struct UpdateSectionRequest {
  std::optional<std::string> name;
  std::optional<std::int32_t> position;
};
BOOST_DESCRIBE_STRUCT(UpdateSectionRequest, (), (name, position))

}  // namespace davrel::sections

namespace davrel::invites {

struct InviteResponse {
  InviteId id;
  VantleId vantle_id;
  std::string code;
  UserId created_by;
  std::int32_t uses = 0;
  std::optional<std::int32_t> max_uses;  // none: unlimited
  std::optional<Timestamp> expires_at;   // none: never
  Timestamp created_at;
};
BOOST_DESCRIBE_STRUCT(InviteResponse, (),
                      (id, vantle_id, code, created_by, uses, max_uses, expires_at, created_at))

struct CreateInviteRequest {
  std::optional<std::int32_t> max_uses;
  std::optional<std::int64_t> expires_in_hours;
  static constexpr json::FieldDoc json_field_docs[] = {
      {"expires_in_hours", "Hours until expiration (None = never)"}};
};
BOOST_DESCRIBE_STRUCT(CreateInviteRequest, (), (max_uses, expires_in_hours))

struct InviteAcceptResponse {
  std::string message;
  std::string vantle_slug;
};
BOOST_DESCRIBE_STRUCT(InviteAcceptResponse, (), (message, vantle_slug))

// An invite as the acceptance reads it.
struct InviteHead {
  InviteId id;
  VantleId vantle_id;
  std::optional<Timestamp> expires_at;
};
BOOST_DESCRIBE_STRUCT(InviteHead, (), (id, vantle_id, expires_at))

}  // namespace davrel::invites

namespace davrel::bans {

struct BanResponse {
  BanId id;
  VantleId vantle_id;
  UserId user_id;
  std::string username;
  UserId banned_by;
  std::optional<std::string> reason;
  std::optional<Timestamp> expires_at;  // none: never
  Timestamp created_at;
};
BOOST_DESCRIBE_STRUCT(BanResponse, (), (id, vantle_id, user_id, username, banned_by, reason, expires_at, created_at))

struct CreateBanRequest {
  std::optional<std::string> reason;
  std::optional<std::int64_t> expires_in_hours;
  static constexpr json::FieldDoc json_field_docs[] = {
      {"expires_in_hours", "Hours until ban expires (None = permanent)"}};
};
BOOST_DESCRIBE_STRUCT(CreateBanRequest, (), (reason, expires_in_hours))

}  // namespace davrel::bans
