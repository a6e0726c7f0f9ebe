/*
 * Holds the SQL of the seasonal routes as compile-time strings. The parameters are positional, so
 * a changed column list has to be followed by the handler's arguments and by the record that
 * receives the row.
 */
#pragma once
#include <string_view>

namespace davrel::seasonal::sql {

inline constexpr std::string_view kListElements =
    "SELECT id, theme, name, description, layer_type, artist FROM seasonal_elements ORDER BY theme, name";
inline constexpr std::string_view kInsertElement =
    "INSERT INTO seasonal_elements (id, theme, name, description, layer_type, artist) "
    "VALUES ($1, $2, $3, $4, $5, $6) RETURNING id, theme, name, description, layer_type, artist";

// A macro because adjacent string literals join at compile time, which a string_view constant
// cannot do. It keeps the list, insert and get statements on the same columns, and is undefined
// again once they are built.
#define DAVREL_EGG_COLUMNS "id, theme, element_id, layer, position, opacity, enabled, start_date, end_date, created_at"
inline constexpr std::string_view kListEggs = "SELECT " DAVREL_EGG_COLUMNS " FROM seasonal_eggs ORDER BY start_date";
inline constexpr std::string_view kInsertEgg =
    "INSERT INTO seasonal_eggs (theme, element_id, layer, position, opacity, enabled, start_date, end_date) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8) RETURNING " DAVREL_EGG_COLUMNS;
inline constexpr std::string_view kGetEgg = "SELECT " DAVREL_EGG_COLUMNS " FROM seasonal_eggs WHERE id = $1";
#undef DAVREL_EGG_COLUMNS
// Yields one boolean row whether or not the egg is there.
inline constexpr std::string_view kEggExists = "SELECT EXISTS(SELECT 1 FROM seasonal_eggs WHERE id = $1)";
inline constexpr std::string_view kDeleteEgg = "DELETE FROM seasonal_eggs WHERE id = $1";

// Enabled eggs whose window holds now, both ends included; an egg without
// an end is never active.
inline constexpr std::string_view kActiveEggs =
    "SELECT theme, element_id, layer, position, opacity FROM seasonal_eggs "
    "WHERE enabled = true AND start_date <= NOW() AND end_date >= NOW() ORDER BY created_at";

}  // namespace davrel::seasonal::sql
