#pragma once
// Changelog entries: what the routes take and answer with.
#include <boost/describe.hpp>

#include <optional>
#include <string>

#include "common/time.hpp"
#include "common/uuid.hpp"
#include "json/json.hpp"

namespace davrel::changelog {

struct ChangelogEntry {
  Uuid id;
  std::string title;
  std::string description;
  std::optional<std::string> image_url;
  Timestamp published_at;
};
BOOST_DESCRIBE_STRUCT(ChangelogEntry, (), (id, title, description, image_url, published_at))

struct CreateChangelogRequest {
  std::string title;
  std::string description;
  std::optional<std::string> image_url;
  std::optional<Timestamp> published_at;  // none: the time of the request
};
BOOST_DESCRIBE_STRUCT(CreateChangelogRequest, (), (title, description, image_url, published_at))

// Absent and null both keep the stored value.
struct UpdateChangelogRequest {
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::string> image_url;
  std::optional<Timestamp> published_at;
};
BOOST_DESCRIBE_STRUCT(UpdateChangelogRequest, (), (title, description, image_url, published_at))

}  // namespace davrel::changelog
