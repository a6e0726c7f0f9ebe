/*
 * Holds the rows, request bodies and replies of the seasonal catalogue, schedule and feed as plain
 * structs. Each one is described to Boost.Describe, so generic code can walk its members by name.
 * The described order of the row types matches the column lists in sql.hpp, and a member added to
 * a row has to be added to its describe list and to those columns as well.
 */
#pragma once
// Seasonal easter eggs: the element catalogue, the schedule and the public
// feed of active eggs.
#include <boost/describe.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/time.hpp"
#include "common/uuid.hpp"
#include "json/json.hpp"

namespace davrel::seasonal {

struct SeasonalElement {
  std::string id;
  std::string theme;
  std::string name;
  std::optional<std::string> description;
  std::string layer_type;
  std::optional<std::string> artist;
  // Static and left out of the describe list, so it is text about the type and not one of its data
  // members.
  static constexpr std::string_view json_description = "Seasonal element catalog entry";
};
BOOST_DESCRIBE_STRUCT(SeasonalElement, (), (id, theme, name, description, layer_type, artist))

struct CreateElementRequest {
  // The caller picks this id, so it can collide with an existing element; an egg's id, in
  // contrast, is not part of its create request.
  std::string id;
  std::string theme;
  std::string name;
  std::optional<std::string> description;
  std::string layer_type;
  std::optional<std::string> artist;
  static constexpr std::string_view json_description = "Request body for registering a new element in the catalog";
};
BOOST_DESCRIBE_STRUCT(CreateElementRequest, (), (id, theme, name, description, layer_type, artist))

struct SeasonalEgg {
  // Absent from the insert's column list, as is created_at; both are read back from the stored
  // row.
  Uuid id;
  std::string theme;
  std::string element_id;
  std::string layer;
  std::string position;
  float opacity = 0;
  bool enabled = true;
  Timestamp start_date;
  Timestamp end_date;
  Timestamp created_at;
  static constexpr std::string_view json_description = "Full seasonal egg row (admin view)";
};
BOOST_DESCRIBE_STRUCT(SeasonalEgg, (),
                      (id, theme, element_id, layer, position, opacity, enabled, start_date, end_date, created_at))

struct CreateEggRequest {
  std::string theme;
  std::string element_id;
  std::string layer;
  std::string position;
  float opacity = 0;
  bool enabled = true;
  Timestamp start_date;
  // Has to lie strictly after start_date when an egg is created.
  Timestamp end_date;
  static constexpr std::string_view json_description = "Request body for scheduling a new seasonal egg";
};
BOOST_DESCRIBE_STRUCT(CreateEggRequest, (),
                      (theme, element_id, layer, position, opacity, enabled, start_date, end_date))

// Absent and null both keep the stored value.
struct UpdateEggRequest {
  std::optional<std::string> theme;
  std::optional<std::string> element_id;
  std::optional<std::string> layer;
  std::optional<std::string> position;
  // The optional keeps 0 apart from absent: an opacity of 0 is written, an empty one leaves the
  // column alone. The same holds for enabled and false.
  std::optional<float> opacity;
  std::optional<bool> enabled;
  std::optional<Timestamp> start_date;
  std::optional<Timestamp> end_date;
  static constexpr std::string_view json_description =
      "Request body for updating an existing seasonal egg (all fields optional)";
};
BOOST_DESCRIBE_STRUCT(UpdateEggRequest, (),
                      (theme, element_id, layer, position, opacity, enabled, start_date, end_date))

struct ActiveEgg {
  // Carries only what the feed's query selects; the id, the enabled flag and the dates stay
  // behind.
  std::string theme;
  std::string element_id;
  std::string layer;
  std::string position;
  float opacity = 0;
  static constexpr std::string_view json_description = "A single active easter egg surfaced to clients";
};
BOOST_DESCRIBE_STRUCT(ActiveEgg, (), (theme, element_id, layer, position, opacity))

struct ActiveEggsResponse {
  // Empty when no egg is active, so the reply is still an object with a list.
  std::vector<ActiveEgg> eggs;
  static constexpr std::string_view json_description = "Response wrapper for the active eggs endpoint";
};
BOOST_DESCRIBE_STRUCT(ActiveEggsResponse, (), (eggs))

// This module's reply of operations that return no record; the same shape
// and schema name as the other modules' copies.
struct SeasonalMessageResponse {
  std::string message;
  // Gives the schema a name without the module's prefix, which the C++ type carries.
  static constexpr std::string_view json_name = "MessageResponse";
  static constexpr std::string_view json_description = "Generic message response";
};
BOOST_DESCRIBE_STRUCT(SeasonalMessageResponse, (), (message))

}  // namespace davrel::seasonal
