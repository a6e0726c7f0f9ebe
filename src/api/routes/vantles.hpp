/*
 * Declares the data types and coroutine handlers behind the community endpoints. A handler
 * receives what it needs as parameters, such as the caller, a path, a query or a JSON body, and
 * yields an AppResult around its response type. Single communities are addressed by slug and
 * members by user id, so VantleResponse and MemberResponse carry the values that later calls put
 * in their paths. Kick, mute and unmute take the whole AppState, the other handlers only the pool.
 * That state is passed by reference, which a coroutine does not copy into its frame, so it must
 * outlive the running handler.
 */
#pragma once
// Communities: creating, discovering, reading, updating and deleting
// vantles, joining and leaving them, and moderating their members.
#include <boost/asio/awaitable.hpp>
#include <boost/describe.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "api/groups.hpp"
#include "api/state.hpp"
#include "auth/auth_user.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"
#include "error/app_error.hpp"
#include "json/json.hpp"
#include "pg/pool.hpp"
#include "web/extract.hpp"
#include "web/operation.hpp"
#include "web/reply.hpp"

namespace davrel::api::vantles {

// Name and slug are plain strings, while the other fields are optional so that an absent value
// differs from a given one: no is_public means public, false means not public. An update cannot
// change the slug, since UpdateVantleRequest has no such field.
struct CreateVantleRequest {
  std::string name;
  std::string slug;
  std::optional<std::string> description;
  std::optional<bool> is_public;    // none: public
  std::optional<std::string> vibe;  // none: "community", the default template
};
// Boost.Describe takes the bases in the first parentheses and the members in the second. A new
// field must be added here as well, or code that walks the described members passes over it.
BOOST_DESCRIBE_STRUCT(CreateVantleRequest, (), (name, slug, description, is_public, vibe))

// Absent and null both leave a field unchanged.
struct UpdateVantleRequest {
  std::optional<std::string> name;
  // A null cannot clear the description, because it counts the same as an absent field; an empty
  // string is still a distinct value.
  std::optional<std::string> description;
  std::optional<bool> is_public;
};
BOOST_DESCRIBE_STRUCT(UpdateVantleRequest, (), (name, description, is_public))

struct VantleResponse {
  Uuid id;
  std::string name;
  std::string slug;
  std::optional<std::string> description;
  Uuid owner_id;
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
  Uuid user_id;
  std::string username;
  std::string display_name;
  std::optional<std::string> avatar_url;
  Timestamp joined_at;
  std::int64_t storage_contributed = 0;
};
BOOST_DESCRIBE_STRUCT(MemberResponse, (), (user_id, username, display_name, avatar_url, joined_at, storage_contributed))

struct MuteRequest {
  // Signed and optional: none is distinct from 0, and the type by itself sets no lower bound.
  std::optional<std::int64_t> duration_minutes;
  // Static and left out of the describe list, so it documents a field without becoming one. The
  // first string of an entry names the member it describes.
  static constexpr json::FieldDoc json_field_docs[] = {{"duration_minutes", "Duration in minutes (None = indefinite)"}};
};
BOOST_DESCRIBE_STRUCT(MuteRequest, (), (duration_minutes))

struct PaginationParams {
  // Either value may be left out on its own; the type sets neither a default nor a bound for them.
  std::optional<std::int64_t> page;
  std::optional<std::int64_t> limit;
};
BOOST_DESCRIBE_STRUCT(PaginationParams, (), (page, limit))

struct DiscoverParams {
  // Page and limit are repeated here rather than inherited from PaginationParams, so the base list
  // of the describe macro stays empty. If they moved to a base, that base would have to be named
  // there.
  std::optional<std::int64_t> page;
  std::optional<std::int64_t> limit;
  std::optional<std::string> search;
  // The three escaped bytes are the UTF-8 form of an em dash. The space after \x94 also ends the
  // escape: a hex escape takes in every hex digit that follows, so without the space the f of
  // "filters" would be read as part of it.
  static constexpr json::FieldDoc json_field_docs[] = {
      {"search", "Optional search query \xE2\x80\x94 filters by name or description (ILIKE)"}};
};
BOOST_DESCRIBE_STRUCT(DiscoverParams, (), (page, limit, search))

using MessageResponse = web::MessageResponse;

// Path parameters of the member moderation routes: slug, target user.
using MemberPath = web::Path<std::tuple<std::string, Uuid>>;

// POST /api/v1/vantles
boost::asio::awaitable<AppResult<web::Created<VantleResponse>>> create_vantle(davrel::auth::AuthUser caller, pg::Pool db,
                                                                              web::Json<CreateVantleRequest> body);
// GET /api/v1/vantles
boost::asio::awaitable<AppResult<std::vector<VantleResponse>>> list_my_vantles(davrel::auth::AuthUser caller, pg::Pool db,
                                                                               web::Query<PaginationParams> query);
// GET /api/v1/vantles/discover (public)
boost::asio::awaitable<AppResult<std::vector<VantleResponse>>> discover_vantles(pg::Pool db,
                                                                                web::Query<DiscoverParams> query);
// GET /api/v1/vantles/{slug}
boost::asio::awaitable<AppResult<VantleResponse>> get_vantle(davrel::auth::AuthUser caller, pg::Pool db,
                                                             web::Path<std::string> slug);
// PATCH /api/v1/vantles/{slug}
boost::asio::awaitable<AppResult<VantleResponse>> update_vantle(davrel::auth::AuthUser caller, pg::Pool db,
                                                                web::Path<std::string> slug,
                                                                web::Json<UpdateVantleRequest> body);
// DELETE /api/v1/vantles/{slug}
boost::asio::awaitable<AppResult<MessageResponse>> delete_vantle(davrel::auth::AuthUser caller, pg::Pool db,
                                                                 web::Path<std::string> slug);
// POST /api/v1/vantles/{slug}/join
boost::asio::awaitable<AppResult<MessageResponse>> join_vantle(davrel::auth::AuthUser caller, pg::Pool db,
                                                               web::Path<std::string> slug);
// POST /api/v1/vantles/{slug}/leave
boost::asio::awaitable<AppResult<MessageResponse>> leave_vantle(davrel::auth::AuthUser caller, pg::Pool db,
                                                                web::Path<std::string> slug);
// GET /api/v1/vantles/{slug}/members
boost::asio::awaitable<AppResult<std::vector<MemberResponse>>> list_members(davrel::auth::AuthUser caller, pg::Pool db,
                                                                            web::Path<std::string> slug,
                                                                            web::Query<PaginationParams> query);
// POST /api/v1/vantles/{slug}/kick/{user_id}
boost::asio::awaitable<AppResult<web::NoContent>> kick_member(davrel::auth::AuthUser caller, const AppState& state,
                                                              MemberPath path);
// POST /api/v1/vantles/{slug}/mute/{user_id}
boost::asio::awaitable<AppResult<MessageResponse>> mute_member(davrel::auth::AuthUser caller, const AppState& state,
                                                               MemberPath path, web::Json<MuteRequest> body);
// POST /api/v1/vantles/{slug}/unmute/{user_id}
boost::asio::awaitable<AppResult<MessageResponse>> unmute_member(davrel::auth::AuthUser caller, const AppState& state,
                                                                 MemberPath path);

// Each of these is named after a handler above with _doc added. They take no arguments, so an
// operation can be described without a request, a caller or a database.
web::Operation create_vantle_doc();
web::Operation list_my_vantles_doc();
web::Operation discover_vantles_doc();
web::Operation get_vantle_doc();
web::Operation update_vantle_doc();
web::Operation delete_vantle_doc();
web::Operation join_vantle_doc();
web::Operation leave_vantle_doc();
web::Operation list_members_doc();
web::Operation kick_member_doc();
web::Operation mute_member_doc();
web::Operation unmute_member_doc();

void register_routes(const Groups& groups);

}  // namespace davrel::api::vantles
