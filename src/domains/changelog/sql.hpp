#pragma once
#include <string_view>

namespace davrel::changelog::sql {

// The published entries, latest first; scheduled ones (a publication time
// still ahead of the database's clock) stay out.
inline constexpr std::string_view kListPublished =
    "SELECT id, title, description, image_url, published_at FROM changelog "
    "WHERE published_at <= NOW() ORDER BY published_at DESC LIMIT 50";
inline constexpr std::string_view kInsert =
    "INSERT INTO changelog (title, description, image_url, published_at, created_by) VALUES ($1, $2, $3, $4, $5) "
    "RETURNING id, title, description, image_url, published_at";
inline constexpr std::string_view kDelete = "DELETE FROM changelog WHERE id = $1";
inline constexpr std::string_view kExists = "SELECT EXISTS(SELECT 1 FROM changelog WHERE id = $1)";
inline constexpr std::string_view kGet =
    "SELECT id, title, description, image_url, published_at FROM changelog WHERE id = $1";

}  // namespace davrel::changelog::sql
