#pragma once
// A small router shaped like the server's, for the document builder's
// tests and for the page-rendering check: public, signed-in and
// administrator groups, GET/POST/PATCH/DELETE routes, a path shared by two
// groups, nested, optional and list records, an undocumented route, and a
// health route described exactly as the server describes its own.
#include <boost/describe.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/time.hpp"
#include "common/uuid.hpp"
#include "http/message.hpp"
#include "json/json.hpp"
#include "openapi/document.hpp"
#include "web/operation.hpp"

namespace openapitest {

namespace web = davrel::web;
namespace openapi = davrel::openapi;
namespace http = davrel::http;

struct HealthResponse {
  std::string status;
  std::string database;
  std::string version;
};
BOOST_DESCRIBE_STRUCT(HealthResponse, (), (status, database, version))

struct UserResponse {
  davrel::Uuid id;
  std::string username;
  std::optional<std::string> avatar_url;
  davrel::Timestamp created_at;
};
BOOST_DESCRIBE_STRUCT(UserResponse, (), (id, username, avatar_url, created_at))

struct BadgeResponse {
  davrel::Uuid id;
  std::string name;
};
BOOST_DESCRIBE_STRUCT(BadgeResponse, (), (id, name))

struct StatusInfo {
  std::string text;
};
BOOST_DESCRIBE_STRUCT(StatusInfo, (), (text))

// Every kind of field the schema rendering knows.
struct ProfileResponse {
  static constexpr std::string_view json_description = "A user's public profile";
  static constexpr davrel::json::FieldDoc json_field_docs[] = {{"score", "Average rating"},
                                                               {"website", "Home page", "uri"}};
  UserResponse user;
  std::optional<StatusInfo> status;
  std::vector<BadgeResponse> badges;
  std::vector<std::string> tags;
  boost::json::value settings;
  float score;
  int32_t rank;
  int64_t posts;
  bool verified;
  std::optional<int64_t> pinned;
  std::optional<davrel::Timestamp> last_seen;
  std::optional<std::string> website;
};
BOOST_DESCRIBE_STRUCT(ProfileResponse, (),
                      (user, status, badges, tags, settings, score, rank, posts, verified, pinned, last_seen, website))

struct CreatePostRequest {
  std::string content;
  std::optional<bool> pinned;
};
BOOST_DESCRIBE_STRUCT(CreatePostRequest, (), (content, pinned))

struct RefreshRequest {
  std::string refresh_token;
};
BOOST_DESCRIBE_STRUCT(RefreshRequest, (), (refresh_token))

struct Paging {
  std::optional<int64_t> page;
  std::optional<int64_t> limit;
};
BOOST_DESCRIBE_STRUCT(Paging, (), (page, limit))

// The records the fixture's modules declare, as the server's registration
// list names them.
std::vector<web::SchemaRef> registrations();

// The routes of the fixture with their documentation. Built once.
struct Fixture {
  std::vector<web::RouteInfo> routes;  // before the page is mounted
  std::vector<web::RouteInfo> served;  // every route, the page mount's too
  openapi::Document document;
  http::Service service;  // the routes plus the document and page mount
};
const Fixture& fixture();

// What check_complete is told to leave aside: the page mount and the
// administrators' copy of the changelog list.
std::vector<openapi::RouteKey> undocumented();

// Runs one request through the service to completion.
http::Response call(const http::Service& service, std::string method, std::string target,
                    std::vector<std::pair<std::string, std::string>> headers = {});

}  // namespace openapitest
