#pragma once
// What the vantle routes take and answer with. Each description drives the
// JSON, the row decoding (the statements in sql.hpp name their columns after
// these fields) and the API document.
#include <boost/describe.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "common/time.hpp"
#include "domains/ids.hpp"
#include "json/json.hpp"

namespace davrel::vantles {

struct CreateVantleRequest {
  std::string name;
  std::string slug;
  std::optional<std::string> description;
  std::optional<bool> is_public;    // none: public
  std::optional<std::string> vibe;  // none: "community", the default template
};
BOOST_DESCRIBE_STRUCT(CreateVantleRequest, (), (name, slug, description, is_public, vibe))

// Absent and null both leave a field unchanged.
struct UpdateVantleRequest {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<bool> is_public;
};
BOOST_DESCRIBE_STRUCT(UpdateVantleRequest, (), (name, description, is_public))

struct VantleResponse {
  VantleId id;
  std::string name;
  std::string slug;
  std::optional<std::string> description;
  UserId owner_id;
  std::optional<std::string> icon_url;
  std::optional<std::string> banner_url;
  bool is_public = true;
  std::int64_t member_count = 0;  // counted at read time
  std::int64_t storage_used = 0;
  Timestamp created_at;
};
BOOST_DESCRIBE_STRUCT(VantleResponse, (),
                      (id, name, slug, description, owner_id, icon_url, banner_url, is_public, member_count,
                       storage_used, created_at))

struct MemberResponse {
  UserId user_id;
  std::string username;
  std::string display_name;
  std::optional<std::string> avatar_url;
  Timestamp joined_at;
  std::int64_t storage_contributed = 0;
};
BOOST_DESCRIBE_STRUCT(MemberResponse, (), (user_id, username, display_name, avatar_url, joined_at, storage_contributed))

struct MuteRequest {
  std::optional<std::int64_t> duration_minutes;
  static constexpr json::FieldDoc json_field_docs[] = {{"duration_minutes", "Duration in minutes (None = indefinite)"}};
};
BOOST_DESCRIBE_STRUCT(MuteRequest, (), (duration_minutes))

struct PaginationParams {
  std::optional<std::int64_t> page;
  std::optional<std::int64_t> limit;
};
BOOST_DESCRIBE_STRUCT(PaginationParams, (), (page, limit))

struct DiscoverParams {
  std::optional<std::int64_t> page;
  std::optional<std::int64_t> limit;
  std::optional<std::string> search;
  static constexpr json::FieldDoc json_field_docs[] = {
      {"search", "Optional search query \xE2\x80\x94 filters by name or description (ILIKE)"}};
};
BOOST_DESCRIBE_STRUCT(DiscoverParams, (), (page, limit, search))

}  // namespace davrel::vantles
