#pragma once
// What the administrators' console takes and answers with. Each description
// drives the JSON, the row decoding (the statements in sql.hpp name their
// columns after these fields) and the API document.
#include <boost/describe.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "common/paging.hpp"
#include "common/time.hpp"
#include "domains/ids.hpp"
#include "json/json.hpp"

namespace davrel::admin {

// The console's lists: 50 by default, at most 100; a size below 1 is passed
// on (0 answers nothing, a negative one is refused by the database).
inline constexpr paging::Rule kAdminLists{50, 100};

struct AdminUserResponse {
  UserId id;
  std::string username;
  std::string email;
  std::optional<std::string> display_name;  // the column is NOT NULL; documented as nullable
  bool is_platform_admin = false;
  bool is_active = true;
  std::string subscription;
  std::optional<Timestamp> platform_banned_at;
  Timestamp created_at;
  std::int64_t vantle_count = 0;
};
BOOST_DESCRIBE_STRUCT(AdminUserResponse, (),
                      (id, username, email, display_name, is_platform_admin, is_active, subscription,
                       platform_banned_at, created_at, vantle_count))

struct AdminUserQuery {
  std::optional<std::int64_t> page;
  std::optional<std::int64_t> per_page;
  std::optional<std::string> search;
  std::optional<std::string> status;  // "all", "active", "suspended", "banned"; none: "all"
};
BOOST_DESCRIBE_STRUCT(AdminUserQuery, (), (page, per_page, search, status))

// Absent and null both leave a column unchanged.
struct UpdateUserRequest {
  std::optional<bool> is_platform_admin;
  std::optional<bool> is_active;
  std::optional<std::string> subscription;  // cast to user_subscription by the statement
};
BOOST_DESCRIBE_STRUCT(UpdateUserRequest, (), (is_platform_admin, is_active, subscription))

struct PlatformBanRequest {
  std::optional<std::string> reason;
};
BOOST_DESCRIBE_STRUCT(PlatformBanRequest, (), (reason))

struct AdminVantleQuery {
  std::optional<std::int64_t> page;
  std::optional<std::int64_t> per_page;
  std::optional<std::string> search;
};
BOOST_DESCRIBE_STRUCT(AdminVantleQuery, (), (page, per_page, search))

struct AdminVantleResponse {
  VantleId id;
  std::string name;
  std::string slug;
  UserId owner_id;
  std::string owner_username;
  std::int64_t member_count = 0;
  Timestamp created_at;
};
BOOST_DESCRIBE_STRUCT(AdminVantleResponse, (), (id, name, slug, owner_id, owner_username, member_count, created_at))

struct DashboardStats {
  std::int64_t total_users = 0;
  std::int64_t active_users_24h = 0;
  std::int64_t total_vantles = 0;
  std::int64_t pending_reports = 0;
  std::int64_t total_storage_bytes = 0;
  std::int64_t active_ws_connections = 0;  // not counted: always 0
};
BOOST_DESCRIBE_STRUCT(DashboardStats, (),
                      (total_users, active_users_24h, total_vantles, pending_reports, total_storage_bytes,
                       active_ws_connections))

struct SystemHealthResponse {
  std::string database;
  std::string nats;
  std::string seaweedfs;
};
BOOST_DESCRIBE_STRUCT(SystemHealthResponse, (), (database, nats, seaweedfs))

}  // namespace davrel::admin
